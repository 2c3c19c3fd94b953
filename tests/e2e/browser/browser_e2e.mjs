// Drives headless Chromium through the browser checks of guest_page.html.
// Usage: node browser_e2e.mjs CHROMIUM PAGE_PORT GATEWAY_URL
// Needs PLAYWRIGHT_DIR: a folder whose node_modules holds playwright-core.
// Prints one PASS/FAIL line per check; exit status 0 when all passed.
import { createRequire } from "node:module";

const [chromiumPath, pagePort, gatewayURL] = process.argv.slice(2);
const require = createRequire(`${process.env.PLAYWRIGHT_DIR}/`);
const { chromium } = require("playwright-core");

const allowedPage = `http://127.0.0.1:${pagePort}/guest_page.html`;
// A name mapped to loopback inside the browser only: an origin that the
// gateway does not allow, served by the same loopback server.
const foreignPage = `http://foreign.test:${pagePort}/guest_page.html`;

let failed = 0;
function check(name, ok, detail) {
  console.log(`${ok ? "PASS" : "FAIL"} ${name}${ok ? "" : ": " + JSON.stringify(detail)}`);
  if (!ok) failed++;
}

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  timeout: 60000,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", "--no-proxy-server",
         "--host-resolver-rules=MAP foreign.test 127.0.0.1"],
});
try {
  const context = await browser.newContext();  // a fresh profile
  const page = await context.newPage();

  await page.goto(allowedPage, { timeout: 15000 });
  const r = await page.evaluate((url) => window.guestChecks(url), gatewayURL);
  check("browser_websocket_opened", r.opened === true, r);
  const o = r.offer || {};
  check("browser_dhcp_offer", o.type === 2 && o.yiaddr === "10.0.0.1" && o.server === "10.0.0.254" &&
        o.mask === "255.0.0.0" && o.router === "10.0.0.254" && o.dns === "10.0.0.254", r);
  const e = r.echo || {};
  check("browser_ping_reply", e.from === "10.0.0.254" && e.to === "10.0.0.1" && e.dataIntact === true, r);

  await page.goto(foreignPage, { timeout: 15000 });
  const f = await page.evaluate((url) => window.guestChecks(url), gatewayURL);
  check("browser_foreign_origin_refused", f.opened === false, f);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
