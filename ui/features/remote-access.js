// The Remote Access dialog: start and stop the loopback host, its addresses,
// the remote password, a QR code for a phone and the quick tunnel.
import { switchSection } from "./navigation.js";

const text = (e) => (e === null || e === undefined ? "Unknown error" : (typeof e === "string" ? e : (e.message || String(e))));

export function initRemoteAccessFeature({ invoke, openUrl, getById, setStatus, esc, escErr, drawQrCode }) {
  let lastStatus = null;
  const el = (id) => getById(id);
  const overlay = el("remoteOverlay");

  function updateRemoteMenuState(status) {
    const stop = el("menuRemoteStop");
    if (stop) stop.disabled = !(status && status.running);
  }

  function renderStatus(status) {
    lastStatus = status || null;
    const urls = Array.isArray(status?.urls) ? status.urls : [];
    const setText = (id, value) => { const e = el(id); if (e) e.textContent = value; };
    setText("remoteStatusValue", status?.running ? "Running" : "Stopped");
    setText("remotePortValue", status?.port ? String(status.port) : "-");
    const list = el("remoteUrlList");
    if (list) {
      list.innerHTML = urls.length
        ? urls.map((u) => `<div class="remote-url-item">${esc(u)}</div>`).join("")
        : `<div class="remote-url-item muted">No remote URL available yet.</div>`;
    }
    for (const id of ["remoteOpenBtn", "remoteCopyBtn"]) { const b = el(id); if (b) b.disabled = urls.length === 0; }
    const stop = el("remoteStopBtn");
    if (stop) stop.disabled = !status?.running;
  }

  async function reloadPasswordState() {
    try {
      const info = await invoke("get_remote_auth_info", {});
      const has = Boolean(info?.hasPassword);
      const value = el("remoteAuthValue");
      if (value) {
        value.textContent = has ? "Enabled" : "Not set";
        value.style.color = has ? "var(--green)" : "var(--text2)";
      }
      const form = el("remoteAuthSetForm");
      if (form) form.style.display = has ? "none" : "flex";
      const active = el("remoteAuthActiveActions");
      if (active) active.style.display = has ? "" : "none";
      const input = el("remotePasswordInput");
      if (input) input.value = "";
    } catch (error) {
      // The password row keeps what it showed; the reason goes to the status
      // bar so a stale row is not taken for the truth.
      setStatus(`Failed to read password state: ${text(error)}`);
    }
  }

  function showRemoteOverlay(status) {
    renderStatus(status);
    reloadPasswordState();
    overlay?.classList.add("visible");
  }

  const hide = () => overlay?.classList.remove("visible");
  const firstUrl = () => (Array.isArray(lastStatus?.urls) && lastStatus.urls.length ? lastStatus.urls[0] : null);

  async function copyRemoteUrl() {
    const url = firstUrl();
    if (!url) return;
    await navigator.clipboard.writeText(url);
    setStatus("Remote URL copied");
  }

  async function startRemoteAccess() {
    try {
      const status = await invoke("start_remote_host", {});
      updateRemoteMenuState(status);
      setStatus(`Remote access: ON (${status?.port})`);
      showRemoteOverlay(status);
      const url = firstUrl();
      if (url) navigator.clipboard?.writeText(url).catch(() => {});
    } catch (error) {
      updateRemoteMenuState({ running: false });
      setStatus("Remote access failed");
      showRemoteOverlay({ running: false, urls: [], port: null });
      const list = el("remoteUrlList");
      if (list) list.innerHTML = `<div class="remote-url-item error">${escErr(error)}</div>`;
    }
  }

  // The tunnel section back to its resting state.
  function showTunnelStopped() {
    const list = el("tunnelUrlList");
    if (list) list.innerHTML = `<div class="remote-url-item muted">Not running</div>`;
    const stop = el("tunnelStopBtn");
    if (stop) stop.disabled = true;
    const start = el("tunnelStartBtn");
    if (start) { start.disabled = false; start.textContent = "Enable Internet Access"; }
  }

  async function stopRemoteAccess() {
    try {
      const status = await invoke("stop_remote_host", {});
      // Stopping the host takes its tunnel down too.
      showTunnelStopped();
      updateRemoteMenuState(status);
      setStatus("Remote access: OFF");
      showRemoteOverlay(status);
      return status;
    } catch (error) {
      setStatus("Failed to stop remote access");
      console.error(error);
      throw error;
    }
  }

  async function init() {
    try {
      updateRemoteMenuState(await invoke("get_remote_host_status", {}));
    } catch {
      updateRemoteMenuState({ running: false });
    }
  }

  const on = (id, fn) => el(id)?.addEventListener("click", fn);
  on("menuRemoteAccess", () => { startRemoteAccess(); });
  on("menuRemoteStop", () => { stopRemoteAccess().catch(() => {}); });
  on("remoteStopBtn", () => { stopRemoteAccess().catch(() => {}); });
  on("menuRemoteDesktop", () => {
    switchSection("workstations");
    setStatus("Pick a workstation and click Desktop to launch a remote session.");
  });
  on("menuConnectRemote", () => {
    const answer = window.prompt("Enter remote Korvanel URL:\n(e.g. http://192.168.1.x:3210/?token=...)");
    if (!answer || !answer.trim()) return;
    // Only web addresses: a javascript: address opened from here would run
    // with this page's access to the shell.
    let url;
    try { url = new URL(answer.trim()); } catch { setStatus("Not a valid URL"); return; }
    if (url.protocol !== "http:" && url.protocol !== "https:") { setStatus("Only http and https addresses can be opened"); return; }
    window.open(url.href, "_blank", "noopener");
  });
  on("remoteClose", hide);
  overlay?.addEventListener("click", (e) => { if (e.target === overlay) hide(); });
  on("remoteCopyBtn", () => { copyRemoteUrl().catch(() => setStatus("Failed to copy remote URL")); });
  on("remoteOpenBtn", () => {
    const url = firstUrl();
    if (url) openUrl(url).catch(() => setStatus("Failed to open remote URL"));
  });
  on("remoteSetPasswordBtn", async () => {
    const password = el("remotePasswordInput")?.value ?? "";
    if (!password) { setStatus("Password cannot be empty"); return; }
    try {
      await invoke("set_remote_password", { password });
      setStatus("Remote password set");
      reloadPasswordState();
    } catch (error) {
      setStatus(`Failed to set password: ${text(error)}`);
    }
  });
  el("remotePasswordInput")?.addEventListener("keydown", (e) => {
    if (e.key === "Enter") el("remoteSetPasswordBtn")?.click();
  });
  on("remoteClearPasswordBtn", async () => {
    try {
      await invoke("clear_remote_password", {});
      setStatus("Remote password removed");
      reloadPasswordState();
    } catch (error) {
      setStatus(`Failed to remove password: ${text(error)}`);
    }
  });
  on("remoteQrBtn", () => {
    const canvas = el("remoteQrCanvas");
    const btn = el("remoteQrBtn");
    if (canvas && canvas.style.display !== "none") {
      canvas.style.display = "none";
      if (btn) btn.textContent = "Show QR Code";
      return;
    }
    const url = firstUrl();
    if (!url) { setStatus("Start remote access first"); return; }
    try {
      const parsed = new URL(url);
      const link = `korvanel://connect?host=${encodeURIComponent(parsed.hostname)}&port=${parsed.port || "3210"}`;
      drawQrCode(canvas, link);
      if (canvas) canvas.style.display = "";
      if (btn) btn.textContent = "Hide QR Code";
    } catch (error) {
      setStatus(`Failed to generate QR: ${text(error)}`);
    }
  });
  on("tunnelStartBtn", async () => {
    const start = el("tunnelStartBtn");
    const list = el("tunnelUrlList");
    if (start) { start.disabled = true; start.textContent = "Starting tunnel..."; }
    try {
      const full = `${await invoke("start_tunnel", {})}/`;
      if (list) list.innerHTML = `<div class="remote-url-item">${esc(full)}</div>`;
      const stop = el("tunnelStopBtn");
      if (stop) stop.disabled = false;
      if (start) start.textContent = "Tunnel Active";
      setStatus("Tunnel active");
      navigator.clipboard?.writeText(full).then(() => setStatus("Tunnel URL copied!"), () => {});
    } catch (error) {
      if (list) list.innerHTML = `<div class="remote-url-item error">${escErr(error)}</div>`;
      if (text(error).includes("not found")) { const d = el("tunnelDownloadBtn"); if (d) d.style.display = ""; }
      if (start) { start.disabled = false; start.textContent = "Enable Internet Access"; }
    }
  });
  on("tunnelStopBtn", async () => {
    try {
      await invoke("stop_tunnel", {});
    } catch (error) {
      // The tunnel may still be up: keep showing its address and the Stop button.
      setStatus(`Failed to stop tunnel: ${text(error)}`);
      return;
    }
    showTunnelStopped();
    setStatus("Tunnel stopped");
  });
  on("tunnelDownloadBtn", async () => {
    const btn = el("tunnelDownloadBtn");
    if (btn) { btn.textContent = "Downloading..."; btn.disabled = true; }
    try {
      await invoke("download_cloudflared", {});
      if (btn) btn.style.display = "none";
      const start = el("tunnelStartBtn");
      if (start) start.disabled = false;
      setStatus("cloudflared downloaded! Click Enable Internet Access.");
    } catch (error) {
      if (btn) { btn.textContent = "Download failed - retry"; btn.disabled = false; }
      setStatus(`Download failed: ${text(error)}`);
    }
  });

  renderStatus(null);
  return { init, updateRemoteMenuState, showRemoteOverlay, copyRemoteUrl, startRemoteAccess, stopRemoteAccess };
}
