/*
 * Ends the sessions whose token is gone and adds their number to the refusals.
 */
#include "link/endpoint.hpp"

#include "link/token_store.hpp"

namespace nb {

void Endpoint::tokensReloaded() {
  if (!tokens) return;
  size_t ended = guests.endSessionsWithout(tokens->tokens());
  door.refusals.count(BrowserRefusal::TokenRevoked, ended);
}

}  // namespace nb
