// A stand-in page for the automation methods: panels and sessions the test
// sets, a core that answers from a table (functions get the arguments), a
// clock the sleeps move; and the answers of a core whose controller is
// signed in with two other workstations listed.
export function fakeEnv({
  panels = [], sessions = [], answers = {}, gridRows = 2, gridCols = 3, agent = "claude", inputs = {},
} = {}) {
  let clock = 0;
  const page = {
    panels: [...panels], sessions: [...sessions], focusedTermId: panels[0]?.termId ?? null, calls: [], focused: [],
    closed: [], relaySpawns: [], switched: [], statuses: [],
  };
  const env = {
    invoke: async (cmd, args) => {
      page.calls.push({ cmd, args });
      if (!(cmd in answers)) throw new Error(`Unknown command: ${cmd}`);
      const a = answers[cmd];
      return typeof a === "function" ? a(args, page) : a;
    },
    byId: (id) => inputs[id] ?? null,
    now: () => clock,
    sleep: async (ms) => { clock += ms; },
    setTimeout: (fn) => fn(),
    state: {
      panels: () => page.panels,
      sessions: () => page.sessions,
      focusedTermId: () => page.focusedTermId,
      zoomedTermId: () => null,
      selectedAgent: () => agent,
      gridRows: () => gridRows,
      gridCols: () => gridCols,
      maxTerminals: () => gridRows * gridCols,
    },
    loadSessions: async () => {},
    openSession: async (id) => { page.panels.push({ termId: `t-${id}`, sessionId: id, name: id }); },
    newLocalSession: async (prompt) => { page.panels.push({ termId: "t-new", name: prompt || "Terminal" }); },
    closePanel: async (termId, options) => {
      page.closed.push({ termId, options });
      page.panels = page.panels.filter((p) => p.termId !== termId);
    },
    focusTerminal: (termId) => { page.focused.push(termId); page.focusedTermId = termId; },
    spawnRelayTerminal: async (sessionId, name, instanceId, options) => {
      page.relaySpawns.push({ sessionId, name, instanceId, options });
      const panel = {
        termId: `relay-${sessionId}`, isRelay: true, relaySessionId: sessionId, relayInstanceId: instanceId,
        remoteTermId: options.remoteTermId, name: options.label,
      };
      page.panels.push(panel);
      return panel;
    },
    switchSection: (section) => { page.switched.push(section); },
    setStatus: (text) => { page.statuses.push(text); },
    getVersion: async () => "0.9.1",
    syncRemoteWorkspaceFromPanel: () => {},
    isRemoteWorkspaceActive: () => false,
    getRemoteWorkspaceContext: () => null,
  };
  return { env, page };
}

// A controller signed in, the cloud listing two workstations, this machine
// linked as inst-self but not listed.
export function workstationAnswers(extra = {}) {
  return {
    get_controller_status: { enabled: true, hasToken: true },
    get_cloud_status: { enabled: true, hasToken: true, instanceId: "inst-self" },
    get_host_os_cmd: "linux",
    get_local_hostname_cmd: "devbox",
    get_current_cloud_device_cmd: null,
    get_org_context: { organizationId: "org-1" },
    get_cloud_devices: [
      { id: "inst-a", name: "Office", hostname: "office", os: "windows", appVersion: "1.2.0", status: "relay_online" },
      { id: "inst-b", name: "Lab", hostname: "lab", os: "linux", appVersion: "1.3.0", status: "offline" },
    ],
    relay_client_connect: { sessionId: "rs-new" },
    relay_client_probe: { ok: true },
    relay_client_disconnect: null,
    relay_client_invoke: (args) => ({ ran: args.cmd }),
    ...extra,
  };
}

