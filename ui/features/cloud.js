// The cloud button of the title bar: link this workstation to the cloud,
// open the dashboard, unlink.
import { WEB_BASE_URL } from "./controller.js";
import { beginAuthFlow, markAuthAwaitingCallback, completeAuthFlow, failAuthFlow, timeoutAuthFlow } from "./auth-flow.js";

const linked = (s) => Boolean(s && s.enabled && s.hasToken);
const text = (e) => (e === null || e === undefined ? "Unknown error" : (typeof e === "string" ? e : (e.message || String(e))));

export function initCloudFeature({
  invoke, listen, openUrl, getById, setStatus, esc, detectDesktopOs, onSessionRevoked, onControllerContextChanged,
}) {
  const button = getById("btnCloud");
  const label = getById("cloudBtnLabel");
  const dropdown = getById("cloudDropdown");

  function closeCloudDropdown() {
    dropdown?.classList.remove("open");
  }

  async function updateCloudButton() {
    if (!button) return;
    let status;
    try { status = await invoke("get_cloud_status", {}); } catch { return; }
    if (linked(status)) {
      const shown = status.email || "Connected";
      button.classList.add("connected");
      if (label) label.textContent = shown;
      button.title = `Linked to Cloud: ${shown}`;
    } else {
      button.classList.remove("connected");
      if (label) label.textContent = "Sign in";
      button.title = "Link to Korvanel Cloud";
    }
  }

  async function cloudSignIn() {
    closeCloudDropdown();
    button?.classList.add("dimmed");
    setStatus("Linking to Korvanel Cloud...");
    try {
      const result = await invoke("cloud_sign_in", {});
      setStatus("Opening browser...");
      const os = detectDesktopOs();
      const status = await invoke("get_cloud_status", {}).catch(() => null);
      const params = new URLSearchParams([
        ["port", String(result?.port ?? "")],
        ["nonce", String(result?.nonce ?? "")],
        ["device_type", "desktop"],
        ["os", os],
      ]);
      if (status?.instanceId) params.append("instance_id", status.instanceId);
      const url = `${WEB_BASE_URL}/auth/device?${params.toString()}`;
      beginAuthFlow({
        type: "cloud", phase: "waiting_for_browser", url, port: result?.port ?? null,
        nonce: result?.nonce ?? null, platform: os, message: "Opening browser for Korvanel Cloud sign-in...",
      });
      await openUrl(url);
      markAuthAwaitingCallback("cloud", "Complete cloud sign-in in your browser. The desktop app is waiting for the callback.");
    } catch (error) {
      failAuthFlow("cloud", text(error));
      setStatus(`Cloud linking failed: ${text(error)}`);
    } finally {
      button?.classList.remove("dimmed");
    }
  }

  async function drawDropdown(status) {
    if (!dropdown) return;
    if (!linked(status)) {
      dropdown.innerHTML = `<div class="dropdown-info">Access this machine from anywhere</div>
        <button class="dropdown-item" type="button" data-cloud-action="link">Link to Korvanel Cloud</button>`;
      return;
    }
    const controller = await invoke("get_controller_status", {}).catch(() => null);
    let html = `<div class="dropdown-info">${esc(status.email || "Linked")}</div>`;
    if (linked(controller)) html += `<div class="dropdown-info">Context: ${esc(controller.orgName || "Connected")}</div>`;
    html += `<button class="dropdown-item" type="button" data-cloud-action="dashboard">Open Dashboard</button>
      <button class="dropdown-item danger" type="button" data-cloud-action="unlink">Unlink</button>`;
    dropdown.innerHTML = html;
  }

  button?.addEventListener("click", async (event) => {
    event.stopPropagation();
    try {
      const status = await invoke("get_cloud_status", {});
      if (!linked(status)) { await cloudSignIn(); return; }
      if (dropdown?.classList.contains("open")) { closeCloudDropdown(); return; }
      await drawDropdown(status);
      dropdown?.classList.add("open");
    } catch (error) {
      setStatus(`Cloud error: ${text(error)}`);
    }
  });

  dropdown?.addEventListener("click", async (event) => {
    event.stopPropagation();
    const action = event.target.closest?.("[data-cloud-action]")?.getAttribute("data-cloud-action");
    if (action === "link") { await cloudSignIn(); return; }
    if (action === "dashboard") {
      closeCloudDropdown();
      openUrl(`${WEB_BASE_URL}/dashboard`).catch((e) => setStatus(`Cloud error: ${text(e)}`));
      return;
    }
    if (action === "unlink") {
      try {
        await invoke("cloud_sign_out", {});
        closeCloudDropdown();
        await updateCloudButton();
        setStatus("Unlinked from Korvanel Cloud");
        onControllerContextChanged?.();
      } catch (error) {
        setStatus(`Cloud error: ${text(error)}`);
      }
    }
  });

  document.addEventListener("click", (event) => {
    if (!dropdown?.classList.contains("open")) return;
    if (dropdown.contains(event.target) || button?.contains(event.target)) return;
    closeCloudDropdown();
  });

  const on = (name, fn) => listen(name, (e) => fn(e?.payload)).catch(() => {});
  // Linking and unlinking change what the account button shows too: the
  // shell redraws everything that depends on the cloud identity.
  on("cloud-auth-complete", (payload) => {
    completeAuthFlow("cloud", payload, "Connected to Korvanel Cloud.");
    updateCloudButton();
    onControllerContextChanged?.();
  });
  on("cloud-auth-timeout", () => { timeoutAuthFlow("cloud"); updateCloudButton(); });
  on("cloud-auth-error", (payload) => { failAuthFlow("cloud", text(payload)); updateCloudButton(); });
  on("cloud-session-revoked", (payload) => {
    const reason = payload?.reason || "This device was unlinked from the cloud.";
    setStatus(reason);
    updateCloudButton();
    onControllerContextChanged?.();
    onSessionRevoked?.(reason);
  });

  updateCloudButton();
  return { updateCloudButton, closeCloudDropdown, cloudSignIn };
}
