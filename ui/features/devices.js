// The sidebar's device list: this organisation's other workstations, opening
// the web dashboard for one that is relay-connected.
import { WEB_BASE_URL } from "./controller.js";
import { getWorkstationStatus, isRelayReadyWorkstation } from "./workstation-canonical.js";

const kPlatforms = { windows: "Windows", macos: "macOS", linux: "Linux" };
const text = (e) => (e === null || e === undefined ? "Unknown error" : (typeof e === "string" ? e : (e.message || String(e))));

export function initDevicesFeature({ invoke, listen, openUrl, getById, setStatus, esc, onRequestSignIn }) {
  const list = () => getById("deviceList");
  let devices = [];

  function draw() {
    const el = list();
    if (!el) return;
    if (!devices.length) {
      el.innerHTML = `<div class="sb-empty">No other devices linked</div>`;
      return;
    }
    el.innerHTML = devices.map((d, i) => {
      const ready = isRelayReadyWorkstation(d);
      const status = getWorkstationStatus(d);
      const state = ready ? "Connected" : (status !== "offline" ? "Online" : "Offline");
      const dot = ready ? "green" : (status !== "offline" ? "peach" : "grey");
      const platform = d.os ? (kPlatforms[d.os] || d.os) : "-";
      const line = [platform, d.appVersion ? `v${d.appVersion}` : null, state].filter(Boolean).join(" · ");
      return `<div class="device-item" data-index="${i}" title="${esc(ready ? "Click to connect" : state)}">
        <span class="device-dot ${dot}"></span>
        <span class="device-text"><span class="device-name">${esc(d.name || "Unknown")}</span><span class="device-meta">${esc(line)}</span></span>
        ${ready ? `<span class="device-badge">Connect</span>` : ""}
      </div>`;
    }).join("");
  }

  async function loadDevices() {
    try {
      const answer = await invoke("get_cloud_devices", {});
      devices = Array.isArray(answer) ? answer : [];
      draw();
    } catch {
      const el = list();
      if (el) el.innerHTML = `<div class="sb-empty">Sign in to Cloud to see devices</div>`;
    }
  }

  async function updateDevicesVisibility() {
    try {
      getById("secDevices")?.classList.add("open");
      const status = await invoke("get_cloud_status", {});
      if (status?.enabled && status?.hasToken) { await loadDevices(); return; }
      const el = list();
      if (el) {
        el.innerHTML = `<button class="sb-link-item" type="button" data-devices-action="sign-in">
          <span class="sb-link-title">Link to Korvanel Cloud</span><span class="sb-link-sub">Remote access, devices, relay</span></button>`;
      }
    } catch {
      // The section keeps what it showed.
    }
  }

  list()?.addEventListener("click", async (event) => {
    if (event.target.closest?.("[data-devices-action='sign-in']")) { onRequestSignIn?.(); return; }
    const item = event.target.closest?.(".device-item");
    if (!item) return;
    const device = devices[Number(item.getAttribute("data-index"))];
    if (!device) return;
    if (!isRelayReadyWorkstation(device)) {
      setStatus("Device is not relay-connected. Start Korvanel on that machine.");
      return;
    }
    setStatus("Connecting to remote device...");
    try {
      await invoke("get_cloud_devices_ticket", { instanceId: device.id });
      await openUrl(`${WEB_BASE_URL}/dashboard/${encodeURIComponent(device.id)}`);
      setStatus("Opening remote connection...");
    } catch (error) {
      setStatus(`Connect failed: ${text(error)}`);
    }
  });

  listen("cloud-auth-complete", () => { updateDevicesVisibility(); }).catch(() => {});
  return { loadDevices, updateDevicesVisibility };
}
