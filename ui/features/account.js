// The account button of the title bar: who is signed in, the dashboard, and
// the controller's active organisation.
import { WEB_BASE_URL, getControllerStatus, listControllerOrganizations, switchControllerOrganization } from "./controller.js";

const linked = (s) => Boolean(s && s.enabled && s.hasToken);
const text = (e) => (e === null || e === undefined ? "Unknown error" : (typeof e === "string" ? e : (e.message || String(e))));

function orgLabel(org) {
  if (!org) return "Unknown context";
  if (org.isPersonal || org.organizationType === "personal") return "Personal";
  return org.organizationName || org.name || "Organization";
}

function orgKind(org) {
  return org && (org.isPersonal || org.organizationType === "personal") ? "Personal" : "Organization";
}

const orgId = (org) => org?.organizationId ?? org?.id ?? null;

export function initAccountButton({ invoke, openUrl, getById, esc, setStatus, onControllerContextChanged }) {
  const menu = getById("accountMenu");
  const button = getById("btnAccountMenu");
  const label = getById("accountMenuLabel");
  const dropdown = getById("accountDropdown");
  if (!menu || !button || !label || !dropdown) {
    return { updateAccountButton: async () => {}, closeAccountDropdown: () => {} };
  }

  let view = { cloud: null, controller: null, organizations: [], current: null };

  function closeAccountDropdown() {
    dropdown.classList.remove("open");
  }

  function drawDropdown() {
    const { cloud, organizations, current } = view;
    let html = `<div class="dropdown-info">${esc(cloud?.email || "Connected")}</div>`;
    if (organizations.length > 1) {
      html += `<div class="dropdown-label">Active Context</div>`;
      for (const org of organizations) {
        const active = current && orgId(org) === orgId(current);
        html += `<button class="dropdown-item account-org${active ? " active" : ""}" type="button" data-org-id="${esc(orgId(org))}"${active ? " disabled" : ""}>
          <span>${esc(orgLabel(org))}</span><span class="account-org-meta">${esc((org.role || "member") + " · " + orgKind(org))}</span></button>`;
      }
      html += `<div class="dropdown-sep"></div>`;
    }
    html += `<button class="dropdown-item" type="button" data-account-action="profile">Profile</button>
      <button class="dropdown-item" type="button" data-account-action="dashboard">Open Dashboard</button>`;
    if (current) html += `<div class="dropdown-info">Current: ${esc(orgLabel(current))}</div>`;
    dropdown.innerHTML = html;
  }

  async function updateAccountButton() {
    try {
      const cloud = await invoke("get_cloud_status", {});
      if (!linked(cloud)) {
        menu.style.display = "none";
        closeAccountDropdown();
        view = { cloud, controller: null, organizations: [], current: null };
        return;
      }
      menu.style.display = "";
      const controller = await getControllerStatus({ invoke }).catch(() => null);
      let organizations = [];
      let currentId = null;
      if (linked(controller)) {
        const listed = await listControllerOrganizations({ invoke }).catch(() => null);
        organizations = listed?.organizations || [];
        currentId = listed?.currentOrganizationId ?? null;
      }
      const current = organizations.find((o) => orgId(o) === currentId) || null;
      view = { cloud, controller, organizations, current };
      // A controller that is not signed in names no organisation, whatever
      // its status still carries.
      const controllerOrg = linked(controller) ? controller.orgName : null;
      const shown = current ? orgLabel(current) : (controllerOrg || cloud.email || "Account");
      label.textContent = shown;
      button.title = cloud.email || shown;
      if (dropdown.classList.contains("open")) drawDropdown();
    } catch {
      // The button keeps its last drawing when the status cannot be read.
    }
  }

  button.addEventListener("click", (event) => {
    event.stopPropagation();
    if (!linked(view.cloud)) return;
    if (dropdown.classList.contains("open")) { closeAccountDropdown(); return; }
    drawDropdown();
    dropdown.classList.add("open");
  });

  dropdown.addEventListener("click", async (event) => {
    event.stopPropagation();
    const action = event.target.closest?.("[data-account-action]")?.getAttribute("data-account-action");
    if (action === "profile" || action === "dashboard") {
      closeAccountDropdown();
      const path = action === "profile" ? "/dashboard/account" : "/dashboard";
      openUrl(`${WEB_BASE_URL}${path}`).catch(() => {});
      return;
    }
    const entry = event.target.closest?.("[data-org-id]");
    if (!entry || entry.disabled) return;
    const organizationId = entry.getAttribute("data-org-id");
    const target = view.organizations.find((o) => String(orgId(o)) === organizationId);
    const targetLabel = target ? orgLabel(target) : null;
    setStatus(`Switching context to ${targetLabel || "selected organization"}...`);
    try {
      await switchControllerOrganization({ invoke, organizationId });
      await updateAccountButton();
      onControllerContextChanged?.();
      if (dropdown.classList.contains("open")) drawDropdown();
      setStatus(`Active context: ${targetLabel || "updated"}`);
    } catch (error) {
      setStatus(`Context switch failed: ${text(error)}`);
    }
  });

  document.addEventListener("click", (event) => {
    if (!dropdown.classList.contains("open")) return;
    if (dropdown.contains(event.target) || button.contains(event.target)) return;
    closeAccountDropdown();
  });

  updateAccountButton();
  return { updateAccountButton, closeAccountDropdown };
}
