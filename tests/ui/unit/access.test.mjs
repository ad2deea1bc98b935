import { test } from "node:test";
import assert from "node:assert/strict";
import {
  canAccessDesktopSection, getDeniedDesktopSectionMessage, getDesktopAccess,
  describeDesktopApprovalsAccess, describeDesktopGovernanceAccess,
} from "../../../ui/features/access.js";

const personalOwner = { orgRole: "owner", organizationType: "personal" };
const sharedViewer = { orgRole: "viewer", organizationType: "shared" };
const sharedMember = { orgRole: "member", organizationType: "shared" };
const sharedAdmin = { orgRole: "admin", organizationType: "shared" };
const sharedOwner = { orgRole: "owner", organizationType: "shared" };
const sharedGuest = { orgRole: "guest", organizationType: "shared" };

test("which sections each controller context reaches", () => {
  const sections = ["local", "workstations", "approvals", "governance", "organization", "settings"];
  const cases = [
    [null, [true, true, false, false, true, false]],
    [personalOwner, [true, true, false, false, true, false]],
    [sharedViewer, [true, true, true, false, true, false]],
    [sharedAdmin, [true, true, true, true, true, false]],
    [sharedOwner, [true, true, true, true, true, false]],
    [sharedGuest, [true, true, true, false, true, false]],
  ];
  for (const [info, expected] of cases) {
    assert.deepEqual(sections.map((s) => canAccessDesktopSection(s, info)), expected, JSON.stringify(info));
  }
});

test("refusal texts", () => {
  const cases = [
    ["approvals", null, "This section is only available in shared organizations."],
    ["governance", personalOwner, "This section is only available in shared organizations."],
    ["approvals", sharedViewer, "Approvals are visible in shared organizations, but only admins can review them."],
    ["approvals", sharedMember, "Approvals are visible in shared organizations, but only admins can review them."],
    ["approvals", sharedGuest, "Approvals are not available in the current context."],
    ["governance", sharedMember, "Governance is reserved for admins and owners in shared organizations."],
    ["settings", sharedAdmin, "This section is not available in the current context."],
  ];
  for (const [section, info, text] of cases) assert.equal(getDeniedDesktopSectionMessage(section, info), text, section);
});

test("capabilities of unusual and edge roles", () => {
  const guest = getDesktopAccess(sharedGuest);
  assert.equal(guest.canViewWorkstations, true);
  assert.equal(guest.canViewApprovals, true);
  assert.equal(guest.canConnectWorkstations, false);
  assert.equal(guest.canManageWorkstations, false);
  assert.equal(getDesktopAccess({ orgRole: "guest", organizationType: "personal" }).canManageFleet, false);

  const owner = getDesktopAccess(personalOwner);
  assert.equal(owner.canManageWorkstations, true);
  assert.equal(owner.canManageFleet, true);
  assert.equal(owner.canViewApprovals, false);
  assert.equal(owner.canViewGovernance, false);

  const admin = getDesktopAccess(sharedAdmin);
  assert.equal(admin.canManageWorkstations, true);
  assert.equal(admin.canViewGovernance, true);
  assert.equal(admin.canEditSecurityPolicy, false);

  assert.deepEqual(
    [getDesktopAccess(null).role, getDesktopAccess(null).isPersonal, getDesktopAccess(null).effectivePlan],
    ["viewer", true, "free"],
  );
});

test("notes of the approvals and governance views", () => {
  assert.equal(describeDesktopApprovalsAccess(getDesktopAccess(personalOwner)), "Approvals are only available in shared organizations.");
  assert.equal(describeDesktopApprovalsAccess(getDesktopAccess(sharedAdmin)), "You can review and act on pending approvals in this organization.");
  assert.equal(describeDesktopApprovalsAccess(getDesktopAccess(sharedMember)), "You can monitor pending approvals here, but only admins can approve or reject them.");
  assert.equal(describeDesktopGovernanceAccess(getDesktopAccess(personalOwner)), "Governance controls are hidden in personal workspaces.");
  assert.equal(describeDesktopGovernanceAccess(getDesktopAccess(sharedOwner)), "You can review audit activity, manage controllers, and edit organization security policy.");
  assert.equal(describeDesktopGovernanceAccess(getDesktopAccess(sharedAdmin)), "You can review audit activity and controllers here. Security policy editing is reserved for owners.");
  assert.equal(describeDesktopGovernanceAccess(getDesktopAccess(sharedMember)), "Governance is reserved for admins and owners in shared organizations.");
});
