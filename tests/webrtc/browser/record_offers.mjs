// Records the offers Chromium makes as the viewer into tests/webrtc/fixtures,
// run by hand when Chromium changes: node tests/webrtc/browser/record_offers.mjs
import fs from "node:fs";
import path from "node:path";
import { launchChromium, sourceDir, browserEnvironmentProblem } from "./chromium.mjs";

const problem = browserEnvironmentProblem();
if (problem) { console.error(problem); process.exit(1); }
const out = path.join(sourceDir, "tests", "webrtc", "fixtures");
const chromium = await launchChromium();
try {
  const page = await chromium.newPage();
  // Gathering complete: the host candidates are in the offer.
  const full = await page.evaluate(() => window.viewer.offer());
  fs.writeFileSync(path.join(out, "chromium_viewer_offer.sdp"), full);
  // Trickle form: the offer as first set, before any candidate.
  const page2 = await chromium.newPage();
  const trickle = await page2.evaluate(() => window.viewer.offer({ waitForGathering: false }));
  fs.writeFileSync(path.join(out, "chromium_viewer_offer_trickle.sdp"), trickle);
  const candidates = await page.evaluate(() => window.viewer.candidates);
  fs.writeFileSync(path.join(out, "chromium_candidates.txt"), candidates.join("\n") + "\n");
  console.log(full);
} finally {
  await chromium.close();
}
