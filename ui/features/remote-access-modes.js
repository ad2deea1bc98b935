// The three ways of reaching another workstation's desktop, shared by the
// launcher, the viewer page and the workstations view.
export const REMOTE_ACCESS_MODES = [
  { value: "interactive_remote", label: "Remote Desktop" },
  { value: "background_maintenance", label: "Background Maintenance" },
  { value: "cloud_rdp", label: "Cloud RDP" },
];

export function normalizeRemoteAccessMode(value, fallback = "interactive_remote") {
  const mode = String(value ?? "").trim().toLowerCase();
  return REMOTE_ACCESS_MODES.some((m) => m.value === mode) ? mode : fallback;
}

export function getRemoteAccessModeLabel(value) {
  const mode = normalizeRemoteAccessMode(value);
  return REMOTE_ACCESS_MODES.find((m) => m.value === mode).label;
}
