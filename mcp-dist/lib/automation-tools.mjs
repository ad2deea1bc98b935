// The page automation methods of the desktop window, offered as MCP tools.
// Each tool names its positional arguments in order; the bridge receives
// them as params.args, exactly as a local automation client would send them.

const match = {
  description:
    'Which session or terminal: a text matched against ids, names, projects and folders, or an object with ' +
    'query, id, sessionId, termId, remoteTermId, name or agent. Empty: the focused terminal.',
  anyOf: [{ type: 'string' }, { type: 'object' }],
};
const text = (description) => ({ type: 'string', description });
const number = (description) => ({ type: 'number', description });
const options = (description, properties) => ({ type: 'object', description, properties });

// [name, description, [[argument, schema, { required, default }]...]]
const TABLE = [
  ['snapshot', 'Answers the page snapshot: title, active section, selected agent, visible text, project and session names.', []],
  ['getActiveSection', 'Answers the name of the active section.', []],
  ['refresh', 'Switches to a section when given, reloads the active section and answers the snapshot.', [
    ['section', text('Section to show first.')],
  ]],
  ['switchSection', 'Switches the main window to a section and answers the snapshot.', [
    ['section', text('Section name.'), { required: true }],
  ]],
  ['openProviderModal', 'Opens the dashboard of an agent CLI or MCP client (claude, codex, gemini, cursor, vscode).', [
    ['provider', text('Provider id.'), { required: true }],
  ]],
  ['closeProviderModal', 'Closes the provider dashboard.', []],
  ['selectAgent', 'Selects the agent that new sessions start with.', [
    ['agent', text('Agent id, such as claude, codex, gemini or terminal.'), { required: true }],
  ]],
  ['switchSidebarTab', 'Switches the sidebar tab (sessions, projects, files) or the section (local, workstations, organization).', [
    ['tab', text('Tab name.'), { required: true }],
  ]],
  ['listProjects', 'Lists the projects of the workspace as { path, name }.', []],
  ['expandProject', 'Expands the first project whose path or name contains the text.', [
    ['match', text('Part of a project path or name.'), { required: true }],
  ]],
  ['setGridLayout', 'Sets the terminal grid layout.', [
    ['layout', text('Layout such as 1x1, 2x1 or 3x2.'), { required: true }],
  ]],
  ['setTerminalZoom', 'Zooms a terminal panel in or out.', [
    ['match', match, { default: {} }],
    ['zoomed', { type: 'boolean', description: 'Zoomed in (default true).' }, { default: true }],
  ]],
  ['click', 'Clicks the first element matching a CSS selector.', [
    ['selector', text('CSS selector.'), { required: true }],
  ]],
  ['type', 'Types text into the element matching a CSS selector.', [
    ['selector', text('CSS selector.'), { required: true }],
    ['text', text('Text to enter.'), { required: true }],
    ['options', options('Typing options.', {
      clear: { type: 'boolean', description: 'Clear the field first (default true).' },
      submit: { type: 'boolean', description: 'Press Enter afterwards.' },
    }), { default: {} }],
  ]],
  ['pressKey', 'Presses a key on the focused element.', [
    ['key', text('Key value, such as Enter or Escape.'), { required: true }],
  ]],
  ['getText', 'Answers the rendered text of the element matching a CSS selector.', [
    ['selector', text('CSS selector.'), { required: true }],
  ]],
  ['waitForText', 'Waits until the page shows a text.', [
    ['text', text('Text to wait for.'), { required: true }],
    ['timeout', number('Milliseconds to wait (default 10000).'), { default: 10000 }],
  ]],
  ['persistWindowState', 'Saves the window size and position.', []],
  ['quitApp', 'Saves the window state and quits the desktop app.', []],
  ['listSessions', 'Lists the agent sessions of the workspace.', []],
  ['openSession', 'Opens the best matching session in a terminal panel.', [
    ['match', match, { required: true }],
  ]],
  ['createGlobalSession', 'Starts a new global agent session with a name.', [
    ['name', text('Session name.'), { required: true }],
  ]],
  ['createLocalSession', 'Starts a new local agent session with a prompt.', [
    ['prompt', text('First prompt (may be empty).'), { default: '' }],
  ]],
  ['listOpenTerminals', 'Lists the open terminal panels.', []],
  ['closeTerminal', 'Closes the best matching terminal panel.', [
    ['match', match, { default: {} }],
  ]],
  ['readTerminal', "Reads a terminal's output as text.", [
    ['match', match, { default: {} }],
    ['options', options('Reading options.', {
      stripAnsi: { type: 'boolean', description: 'Remove escape sequences (default true).' },
      limit: { type: 'number', description: 'Keep only the last this many characters.' },
    }), { default: {} }],
  ]],
  ['sendTerminalInput', 'Types text into a terminal, followed by Enter unless submit is false.', [
    ['match', match, { default: {} }],
    ['text', text('Text to send.'), { default: '' }],
    ['options', options('Input options.', {
      submit: { type: 'boolean', description: 'Send a carriage return afterwards (default true).' },
      waitAfterMs: { type: 'number', description: 'Milliseconds to wait afterwards (default 150).' },
    }), { default: {} }],
  ]],
  ['waitForTerminalText', "Waits until a terminal's output contains a text.", [
    ['match', match, { default: {} }],
    ['text', text('Text to wait for.'), { required: true }],
    ['timeout', number('Milliseconds to wait (default 20000).'), { default: 20000 }],
    ['options', options('Polling options.', {
      limit: { type: 'number' },
      stripAnsi: { type: 'boolean' },
      pollMs: { type: 'number' },
      contextChars: { type: 'number' },
    }), { default: {} }],
  ]],
  ['waitForTerminalRegistration', 'Waits until a terminal has registered as a session.', [
    ['match', match, { default: {} }],
    ['timeout', number('Milliseconds to wait (default 8000).'), { default: 8000 }],
    ['options', options('Polling options.', { pollMs: { type: 'number' } }), { default: {} }],
  ]],
  ['promptSession', 'Sends a prompt to a session, opening it first when needed, and waits until its terminal is idle.', [
    ['match', match, { default: {} }],
    ['text', text('Prompt text.'), { default: '' }],
    ['options', options('Prompt options.', {
      submit: { type: 'boolean' },
      waitAfterMs: { type: 'number' },
      waitUntilIdle: { type: 'boolean' },
      timeout: { type: 'number' },
      stableMs: { type: 'number' },
      pollMs: { type: 'number' },
      limit: { type: 'number' },
    }), { default: {} }],
  ]],
];

export const TOOLS = TABLE.map(([name, description, params]) => ({
  name,
  description,
  params: params.map(([argName, schema, extra = {}]) => ({ name: argName, schema, ...extra })),
}));

export function toolDefinitions() {
  return TOOLS.map((tool) => ({
    name: tool.name,
    description: tool.description,
    inputSchema: {
      type: 'object',
      properties: Object.fromEntries(tool.params.map((p) => [p.name, p.schema])),
      required: tool.params.filter((p) => p.required).map((p) => p.name),
      additionalProperties: false,
    },
  }));
}

export function findTool(name) {
  return TOOLS.find((tool) => tool.name === name);
}

// The positional arguments of a call: up to the last one given, a gap
// filled with the method's own default (JSON cannot say "undefined").
export function positionalArgs(tool, input = {}) {
  const unknown = Object.keys(input).filter((k) => !tool.params.some((p) => p.name === k));
  if (unknown.length > 0) throw new Error(`Unknown argument for ${tool.name}: ${unknown.join(', ')}`);
  const missing = tool.params.filter((p) => p.required && input[p.name] === undefined);
  if (missing.length > 0) throw new Error(`Missing argument for ${tool.name}: ${missing.map((p) => p.name).join(', ')}`);
  let last = -1;
  tool.params.forEach((p, n) => {
    if (input[p.name] !== undefined) last = n;
  });
  return tool.params.slice(0, last + 1).map((p) => (input[p.name] !== undefined ? input[p.name] : p.default ?? null));
}
