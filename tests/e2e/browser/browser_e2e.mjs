// Drives headless Chromium through the browser checks of guest_page.html.
// Usage: node browser_e2e.mjs CHROMIUM PAGE_PORT GATEWAY_URL
// Needs PLAYWRIGHT_DIR: a folder whose node_modules holds playwright-core.
// PAGE_SCHEME=https loads the pages over https (tls_checks.sh); with
// TLS_RENEW (a script that renews the gateway's certificate), TLS_CA and
// TLS_RENEWED_SERIAL, a held connection outlives the renewal too.
// Prints one PASS/FAIL line per check; exit status 0 when all passed.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { connect as tlsConnect } from "node:tls";

const [chromiumPath, pagePort, gatewayURL] = process.argv.slice(2);
const require = createRequire(`${process.env.PLAYWRIGHT_DIR}/`);
const { chromium } = require("playwright-core");

const scheme = process.env.PAGE_SCHEME || "http";
const allowedPage = `${scheme}://127.0.0.1:${pagePort}/guest_page.html`;
// A name mapped to loopback inside the browser only: an origin that the
// gateway does not allow, served by the same loopback server.
const foreignPage = `${scheme}://foreign.test:${pagePort}/guest_page.html`;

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

  if (process.env.TLS_RENEW) await renewalChecks(context);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);

// The serial of the certificate the gateway shows a new connection now.
function gatewaySerial(url) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve) => {
    const s = tlsConnect({ host: hostname, port: Number(port), ca: readFileSync(process.env.TLS_CA) },
      () => { resolve(s.getPeerCertificate().serialNumber); s.end(); });
    s.on("error", (e) => resolve("error: " + e.message));
  });
}

// A page's WebSocket held open across a renewal of the gateway's
// certificate: it carries frames before and after, while a new connection
// shows the new certificate.
async function renewalChecks(context) {
  const held = await context.newPage();
  await held.goto(allowedPage, { timeout: 15000 });
  const opened = await held.evaluate((url) => new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    ws.onopen = () => { window.heldSocket = ws; resolve(true); };
    ws.onerror = () => resolve(false);
  }), gatewayURL);
  check("browser_connection_held", opened === true, opened);
  // An ARP request for the gateway's address; true once it is answered.
  const arpAnswered = () => held.evaluate(() => new Promise((resolve) => {
    const mac = [0x02, 0x62, 0x72, 0x00, 0x00, 0x02];
    const f = new Uint8Array(42);
    f.set([0xff, 0xff, 0xff, 0xff, 0xff, 0xff], 0); f.set(mac, 6); f.set([0x08, 0x06], 12);
    f.set([0, 1, 0x08, 0x00, 6, 4, 0, 1], 14); f.set(mac, 22); f.set([10, 0, 0, 1], 28);
    f.set([10, 0, 0, 254], 38);
    const timer = setTimeout(() => resolve(false), 5000);
    window.heldSocket.addEventListener("message", function onFrame(e) {
      const r = new Uint8Array(e.data);
      if (r.length >= 42 && r[12] === 0x08 && r[13] === 0x06 && r[21] === 2 && r[28] === 10 && r[31] === 254) {
        clearTimeout(timer); window.heldSocket.removeEventListener("message", onFrame); resolve(true);
      }
    });
    window.heldSocket.send(f);
  }));
  check("browser_held_connection_answered_before_renewal", await arpAnswered(), "no ARP reply");
  let renewed = true;
  try { execFileSync(process.env.TLS_RENEW, { timeout: 20000 }); } catch (e) { renewed = false; }
  check("gateway_certificate_renewed_on_sighup", renewed, "the renewal script failed");
  const serial = await gatewaySerial(gatewayURL);
  check("new_connection_shows_the_renewed_certificate",
        serial.toUpperCase() === process.env.TLS_RENEWED_SERIAL.toUpperCase(), serial);
  check("browser_held_connection_answered_after_renewal", await arpAnswered(), "no ARP reply");
  const page = await context.newPage();
  await page.goto(allowedPage, { timeout: 15000 });
  const r = await page.evaluate((url) => window.guestChecks(url), gatewayURL);
  check("browser_after_renewal", r.opened === true && (r.offer || {}).yiaddr === "10.0.0.1", r);
}
