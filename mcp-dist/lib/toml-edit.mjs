// Reads a TOML document as a list of statements (table headers and
// key/value pairs) with the span of source lines each occupies, so that one
// table can be taken out or added while every other line stays as written.

export class TomlSyntaxError extends Error {}

const BARE_KEY = /[A-Za-z0-9_-]+/y;
const ATOM = /[0-9A-Za-z_:.+-]+/y;
const ATOM_FORMS = [
  /^[+-]?(?:0|[1-9](?:_?\d)*)$/,
  /^0x[0-9A-Fa-f](?:_?[0-9A-Fa-f])*$/,
  /^0o[0-7](?:_?[0-7])*$/,
  /^0b[01](?:_?[01])*$/,
  /^[+-]?(?:0|[1-9](?:_?\d)*)(?:\.\d(?:_?\d)*)?(?:[eE][+-]?\d(?:_?\d)*)?$/,
  /^[+-]?(?:inf|nan)$/,
  /^\d{4}-\d{2}-\d{2}(?:[Tt ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:[Zz]|[+-]\d{2}:\d{2})?)?$/,
  /^\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?$/,
];

// Statements: { kind: 'table' | 'arrayTable' | 'kv', path, start, end, value? }
// `path` is the full key path (a pair's table path plus its own key); start
// is the offset of the statement's first line, end the offset after its
// last line. Values are plain for strings, arrays and inline tables and
// { raw } for everything else.
export function parseToml(text) {
  let i = 0;
  const statements = [];
  let table = [];

  const error = (what) => {
    const upto = text.slice(0, i);
    return new TomlSyntaxError(`${what} at line ${upto.split('\n').length}`);
  };
  const spaces = () => {
    while (text[i] === ' ' || text[i] === '\t') i++;
  };
  const atEol = () => i >= text.length || text[i] === '\n' || (text[i] === '\r' && text[i + 1] === '\n');
  const newline = () => {
    if (text[i] === '\r') i++;
    if (text[i] === '\n') i++;
  };
  const comment = () => {
    if (text[i] !== '#') return;
    while (i < text.length && text[i] !== '\n' && !(text[i] === '\r' && text[i + 1] === '\n')) {
      const code = text.charCodeAt(i);
      if ((code < 0x20 && code !== 0x09) || code === 0x7f) throw error('control character in comment');
      i++;
    }
  };
  // White space, comments and newlines (inside arrays).
  const blank = () => {
    for (;;) {
      spaces();
      comment();
      if (i < text.length && (text[i] === '\n' || text[i] === '\r')) {
        if (text[i] === '\r' && text[i + 1] !== '\n') throw error('stray carriage return');
        newline();
        continue;
      }
      return;
    }
  };
  const endOfStatement = () => {
    spaces();
    comment();
    if (!atEol()) throw error('unexpected text after a statement');
    newline();
  };

  const lineEndingBackslash = (at) => {
    let j = at + 1;
    while (text[j] === ' ' || text[j] === '\t') j++;
    return text[j] === '\n' || (text[j] === '\r' && text[j + 1] === '\n');
  };
  const escapes = { b: '\b', t: '\t', n: '\n', f: '\f', r: '\r', e: '\x1b', '"': '"', '\\': '\\' };
  const basicString = (multiline) => {
    let out = '';
    i += multiline ? 3 : 1;
    if (multiline) {
      if (text[i] === '\n') i++;
      else if (text[i] === '\r' && text[i + 1] === '\n') i += 2;
    }
    for (;;) {
      if (i >= text.length) throw error('unterminated string');
      const c = text[i];
      if (multiline && text.startsWith('"""', i)) {
        // Up to two quotes may end the content right before the closing ones.
        let run = 3;
        while (text[i + run] === '"' && run < 5) run++;
        out += '"'.repeat(run - 3);
        i += run;
        return out;
      }
      if (!multiline && c === '"') {
        i++;
        return out;
      }
      if (c === '\\') {
        const e = text[i + 1];
        if (e in escapes) {
          out += escapes[e];
          i += 2;
        } else if (e === 'u' || e === 'U') {
          const digits = e === 'u' ? 4 : 8;
          const hex = text.slice(i + 2, i + 2 + digits);
          if (!new RegExp(`^[0-9A-Fa-f]{${digits}}$`).test(hex)) throw error('invalid unicode escape');
          const cp = parseInt(hex, 16);
          if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) throw error('invalid unicode escape');
          out += String.fromCodePoint(cp);
          i += 2 + digits;
        } else if (multiline && lineEndingBackslash(i)) {
          // A line-ending backslash trims the break and the white space after it.
          i++;
          while (i < text.length && /[ \t\r\n]/.test(text[i])) i++;
        } else {
          throw error('invalid escape in string');
        }
        continue;
      }
      const code = c.charCodeAt(0);
      if (c === '\n' || (c === '\r' && text[i + 1] === '\n')) {
        if (!multiline) throw error('line break in string');
        out += c;
        i++;
        continue;
      }
      if ((code < 0x20 && code !== 0x09) || code === 0x7f) throw error('control character in string');
      out += c;
      i++;
    }
  };
  const literalString = (multiline) => {
    i += multiline ? 3 : 1;
    if (multiline) {
      if (text[i] === '\n') i++;
      else if (text[i] === '\r' && text[i + 1] === '\n') i += 2;
    }
    const start = i;
    for (;;) {
      if (i >= text.length) throw error('unterminated string');
      if (multiline && text.startsWith("'''", i)) {
        let run = 3;
        while (text[i + run] === "'" && run < 5) run++;
        const out = text.slice(start, i) + "'".repeat(run - 3);
        i += run;
        return out;
      }
      const c = text[i];
      if (!multiline && c === "'") {
        i++;
        return text.slice(start, i - 1);
      }
      if (!multiline && (c === '\n' || c === '\r')) throw error('line break in string');
      const code = c.charCodeAt(0);
      if ((code < 0x20 && code !== 0x09 && c !== '\n' && c !== '\r') || code === 0x7f) {
        throw error('control character in string');
      }
      i++;
    }
  };

  const simpleKey = () => {
    if (text[i] === '"') return basicString(false);
    if (text[i] === "'") return literalString(false);
    BARE_KEY.lastIndex = i;
    const m = BARE_KEY.exec(text);
    if (!m) throw error('expected a key');
    i += m[0].length;
    return m[0];
  };
  const key = () => {
    const parts = [simpleKey()];
    for (;;) {
      spaces();
      if (text[i] !== '.') return parts;
      i++;
      spaces();
      parts.push(simpleKey());
    }
  };

  const value = () => {
    const c = text[i];
    if (text.startsWith('"""', i)) return basicString(true);
    if (c === '"') return basicString(false);
    if (text.startsWith("'''", i)) return literalString(true);
    if (c === "'") return literalString(false);
    if (c === '[') {
      i++;
      const items = [];
      for (;;) {
        blank();
        if (text[i] === ']') break;
        items.push(value());
        blank();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === ']') break;
        throw error("expected ',' or ']' in an array");
      }
      i++;
      return items;
    }
    if (c === '{') {
      i++;
      const out = {};
      blank();
      if (text[i] === '}') {
        i++;
        return out;
      }
      for (;;) {
        blank();
        const k = key();
        spaces();
        if (text[i] !== '=') throw error("expected '=' in an inline table");
        i++;
        spaces();
        setPath(out, k, value());
        blank();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === '}') {
          i++;
          return out;
        }
        throw error("expected ',' or '}' in an inline table");
      }
    }
    if (text.startsWith('true', i) && !/[A-Za-z0-9_]/.test(text[i + 4] ?? '')) {
      i += 4;
      return true;
    }
    if (text.startsWith('false', i) && !/[A-Za-z0-9_]/.test(text[i + 5] ?? '')) {
      i += 5;
      return false;
    }
    ATOM.lastIndex = i;
    const m = ATOM.exec(text);
    if (!m) throw error('expected a value');
    let raw = m[0];
    i += raw.length;
    // A date and a time may be separated by one space.
    if (/^\d{4}-\d{2}-\d{2}$/.test(raw) && text[i] === ' ' && /^\d{2}:/.test(text.slice(i + 1, i + 4))) {
      ATOM.lastIndex = i + 1;
      const rest = ATOM.exec(text);
      raw += ` ${rest[0]}`;
      i += 1 + rest[0].length;
    }
    if (!ATOM_FORMS.some((form) => form.test(raw))) throw error(`invalid value ${JSON.stringify(raw)}`);
    return { raw };
  };

  while (i < text.length) {
    blank();
    if (i >= text.length) break;
    const start = text.lastIndexOf('\n', i - 1) + 1;
    if (text[i] === '[') {
      const array = text[i + 1] === '[';
      i += array ? 2 : 1;
      spaces();
      const path = key();
      spaces();
      if (!text.startsWith(array ? ']]' : ']', i)) throw error('unterminated table header');
      i += array ? 2 : 1;
      endOfStatement();
      table = path;
      statements.push({ kind: array ? 'arrayTable' : 'table', path, start, end: i });
      continue;
    }
    const k = key();
    spaces();
    if (text[i] !== '=') throw error("expected '=' after a key");
    i++;
    spaces();
    const v = value();
    endOfStatement();
    statements.push({ kind: 'kv', path: [...table, ...k], start, end: i, value: v });
  }
  return statements;
}

function setPath(target, path, v) {
  let node = target;
  for (const part of path.slice(0, -1)) {
    if (typeof node[part] !== 'object' || node[part] === null) node[part] = {};
    node = node[part];
  }
  node[path[path.length - 1]] = v;
}

const startsWith = (path, prefix) => prefix.every((part, n) => path[n] === part);

// Where the table at `prefix` is written: its header blocks and any pairs
// of other tables that reach into it (dotted keys, inline tables).
export function tableStatements(statements, prefix) {
  const ours = [];
  let inOurBlock = false;
  for (const s of statements) {
    if (s.kind !== 'kv') {
      inOurBlock = startsWith(s.path, prefix);
      if (inOurBlock) ours.push(s);
      continue;
    }
    if (inOurBlock || startsWith(s.path, prefix)) ours.push(s);
  }
  return ours;
}

// The plain value of the table at `prefix`, or undefined when absent.
export function tableValue(statements, prefix) {
  const ours = tableStatements(statements, prefix);
  let found = false;
  const out = {};
  for (const s of ours) {
    found = true;
    if (s.kind === 'kv') setPath(out, s.path.slice(prefix.length), s.value);
  }
  // An inline table written at a shorter path holds it too.
  for (const s of statements) {
    if (s.kind !== 'kv' || s.path.length >= prefix.length || !startsWith(prefix, s.path)) continue;
    let node = s.value;
    for (const part of prefix.slice(s.path.length)) node = node && typeof node === 'object' ? node[part] : undefined;
    if (node !== undefined) return node;
  }
  return found ? out : undefined;
}

// A pair whose inline value holds the table at `prefix` (which we will not
// rewrite), or undefined.
export function inlineHolder(statements, prefix) {
  return statements.find(
    (s) => s.kind === 'kv' && s.path.length < prefix.length && startsWith(prefix, s.path),
  );
}

// The text without the table at `prefix` and the blank line that set it
// apart from what came before.
export function removeTable(text, statements, prefix) {
  const ours = tableStatements(statements, prefix);
  if (ours.length === 0) return text;
  // Merge the spans: a header takes its pairs with it.
  const spans = [];
  for (const s of ours) {
    const last = spans[spans.length - 1];
    if (last && s.kind === 'kv' && last.header && startsWith(s.path, last.path) && s.start >= last.end) {
      last.end = s.end;
    } else {
      spans.push({ start: s.start, end: s.end, header: s.kind !== 'kv', path: s.path });
    }
  }
  let out = text;
  for (const span of spans.reverse()) {
    let start = span.start;
    if (span.header) {
      // The blank line before a header we remove goes with it.
      const before = out.slice(0, start);
      const m = /(?:^|\n)([ \t]*\r?\n)$/.exec(before);
      if (m && before.length > m[1].length) start -= m[1].length;
    }
    out = out.slice(0, start) + out.slice(span.end);
  }
  return out;
}

export function tomlString(s) {
  let out = '"';
  for (const ch of s) {
    const code = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (ch === '\n') out += '\\n';
    else if (ch === '\r') out += '\\r';
    else if (ch === '\t') out += '\\t';
    else if (code < 0x20 || code === 0x7f) out += `\\u${code.toString(16).padStart(4, '0')}`;
    else out += ch;
  }
  return `${out}"`;
}

const keyText = (k) => (/^[A-Za-z0-9_-]+$/.test(k) ? k : tomlString(k));

// Appends `[prefix]` with string and string-list pairs at the end.
export function appendTable(text, prefix, pairs) {
  const eol = text.includes('\r\n') ? '\r\n' : '\n';
  const lines = [`[${prefix.map(keyText).join('.')}]`];
  for (const [k, v] of Object.entries(pairs)) {
    const rendered = Array.isArray(v) ? `[${v.map(tomlString).join(', ')}]` : tomlString(v);
    lines.push(`${keyText(k)} = ${rendered}`);
  }
  let out = text;
  if (out.length > 0 && !out.endsWith('\n')) out += eol;
  if (out.trim().length > 0) out += eol;
  return out + lines.join(eol) + eol;
}
