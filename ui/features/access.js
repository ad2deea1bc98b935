// What the signed-in controller may see and do, from its role in the active
// organisation and the organisation's type. Pure: reads only the controller
// information of the page state.
import { cloudControllerInfo } from "../app/state.js";

const kRoleRank = { viewer: 0, member: 1, admin: 2, owner: 3 };

function rank(role) {
  return Object.prototype.hasOwnProperty.call(kRoleRank, role) ? kRoleRank[role] : -1;
}

function atLeast(role, minimum) {
  const min = Object.prototype.hasOwnProperty.call(kRoleRank, minimum) ? kRoleRank[minimum] : 99;
  return rank(role) >= min;
}

export function getDesktopAccess(info = cloudControllerInfo) {
  const role = info?.orgRole || "viewer";
  const isPersonal = (info?.organizationType || "personal") === "personal";
  const effectivePlan = info?.effectivePlan || "free";
  const isAdmin = atLeast(role, "admin");
  const manage = isPersonal ? role === "owner" : isAdmin;
  return {
    role,
    isPersonal,
    effectivePlan,
    isOwner: role === "owner",
    isAdmin,
    canViewWorkstations: true,
    canConnectWorkstations: atLeast(role, "member"),
    canManageWorkstations: manage,
    canViewApprovals: !isPersonal,
    canReviewApprovals: !isPersonal && isAdmin,
    canViewGovernance: !isPersonal && isAdmin,
    canEditSecurityPolicy: !isPersonal && role === "owner",
    canManageFleet: manage,
    canManageOrganization: !isPersonal && isAdmin,
  };
}

export function canAccessDesktopSection(section, info = cloudControllerInfo) {
  if (section === "local" || section === "workstations" || section === "organization") return true;
  const access = getDesktopAccess(info);
  if (section === "approvals") return access.canViewApprovals;
  if (section === "governance") return access.canViewGovernance;
  return false;
}

export function getDeniedDesktopSectionMessage(section, info = cloudControllerInfo) {
  const access = getDesktopAccess(info);
  if ((section === "approvals" || section === "governance") && access.isPersonal) {
    return "This section is only available in shared organizations.";
  }
  if (section === "approvals") {
    return access.role === "viewer" || access.role === "member"
      ? "Approvals are visible in shared organizations, but only admins can review them."
      : "Approvals are not available in the current context.";
  }
  if (section === "governance") return "Governance is reserved for admins and owners in shared organizations.";
  return "This section is not available in the current context.";
}

export function describeDesktopApprovalsAccess(access = getDesktopAccess()) {
  if (!access.canViewApprovals) return "Approvals are only available in shared organizations.";
  if (access.canReviewApprovals) return "You can review and act on pending approvals in this organization.";
  return "You can monitor pending approvals here, but only admins can approve or reject them.";
}

export function describeDesktopGovernanceAccess(access = getDesktopAccess()) {
  if (access.isPersonal) return "Governance controls are hidden in personal workspaces.";
  if (access.canEditSecurityPolicy) {
    return "You can review audit activity, manage controllers, and edit organization security policy.";
  }
  if (access.canViewGovernance) {
    return "You can review audit activity and controllers here. Security policy editing is reserved for owners.";
  }
  return "Governance is reserved for admins and owners in shared organizations.";
}
