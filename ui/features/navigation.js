// The navigation rail: switches between the local workspace and the
// control-centre sections, and hides the sections the signed-in controller
// may not use.
import { $, activeSection, setActiveSection, setStatus } from "../app/state.js";
import { canAccessDesktopSection, getDeniedDesktopSectionMessage } from "./access.js";

export const CONTROL_CENTER_SECTIONS = ["workstations", "approvals", "governance", "organization"];
const kSections = ["local", ...CONTROL_CENTER_SECTIONS];
const kLabels = {
  local: "Local",
  workstations: "Workstations",
  approvals: "Approvals",
  governance: "Governance",
  organization: "Organization",
};

let onSectionChange = null;

export function setOnSectionChange(handler) {
  onSectionChange = typeof handler === "function" ? handler : null;
}

export function getActiveSection() {
  return activeSection;
}

export function isControlCenterSection(section) {
  return CONTROL_CENTER_SECTIONS.includes(section);
}

function railButtons() {
  return document.querySelectorAll(".nav-rail-item[data-section]");
}

function applySectionDisplay(section) {
  railButtons().forEach((btn) => btn.classList.toggle("active", btn.getAttribute("data-section") === section));
  const local = section === "local";
  for (const el of [$("sidebar"), $("terminal-area"), $("sidebarShowTab")]) {
    if (el) el.style.display = local ? "" : "none";
  }
  for (const name of CONTROL_CENTER_SECTIONS) {
    const view = $(`view-${name}`);
    if (view) view.style.display = !local && name === section ? "flex" : "none";
  }
  const indicator = $("ctxModeIndicator");
  if (indicator) {
    indicator.textContent = kLabels[section];
    indicator.className = local ? "ctx-mode-indicator" : "ctx-mode-indicator cloud";
  }
}

export function switchSection(section) {
  if (!kSections.includes(section) || section === activeSection) return;
  if (!canAccessDesktopSection(section)) {
    setStatus(getDeniedDesktopSectionMessage(section));
    return;
  }
  const previous = activeSection;
  setActiveSection(section);
  applySectionDisplay(section);
  if (onSectionChange) onSectionChange(section, previous);
}

export function updateNavVisibility() {
  railButtons().forEach((btn) => {
    btn.style.display = canAccessDesktopSection(btn.getAttribute("data-section")) ? "" : "none";
  });
  if (!canAccessDesktopSection(activeSection)) {
    setStatus(getDeniedDesktopSectionMessage(activeSection));
    switchSection("workstations");
  }
}

export function initNavRail() {
  updateNavVisibility();
  railButtons().forEach((btn) => {
    btn.addEventListener("click", () => switchSection(btn.getAttribute("data-section")));
  });
  applySectionDisplay(activeSection);
}
