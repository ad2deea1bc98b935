// Edits one member of a JSON (or JSON-with-comments) document in place, as
// text. Other programs own these files: re-serialising the parsed value
// would reorder integer-like keys, round large numbers, drop comments and
// change the formatting, so every byte outside our member is kept as it was.

export class JsonSyntaxError extends Error {}

const WS = new Set([' ', '\t', '\n', '\r']);

// Parses the document into nodes that remember where they are:
//   { type, start, end, value }                  strings, numbers, literals
//   { type: 'object', start, end, members: [{ key, keyStart, value }] }
//   { type: 'array', start, end, items: [node] }
// `jsonc` accepts the comments and trailing commas that editors' settings
// files allow; numbers keep their source text.
export function parseJsonDocument(text, { jsonc = false } = {}) {
  let i = 0;
  if (jsonc && text.charCodeAt(0) === 0xfeff) i = 1;

  const error = (what) => {
    const upto = text.slice(0, i);
    const line = upto.split('\n').length;
    const column = i - upto.lastIndexOf('\n');
    return new JsonSyntaxError(`${what} at line ${line} column ${column}`);
  };

  const skip = () => {
    for (;;) {
      while (i < text.length && WS.has(text[i])) i++;
      if (!jsonc || text[i] !== '/') return;
      if (text[i + 1] === '/') {
        while (i < text.length && text[i] !== '\n') i++;
      } else if (text[i + 1] === '*') {
        const close = text.indexOf('*/', i + 2);
        if (close < 0) throw error('unterminated comment');
        i = close + 2;
      } else {
        return;
      }
    }
  };

  const parseString = () => {
    const start = i++;
    let out = '';
    for (;;) {
      if (i >= text.length) throw error('unterminated string');
      const c = text[i];
      if (c === '"') {
        i++;
        return { type: 'string', start, end: i, value: out };
      }
      if (c.charCodeAt(0) < 0x20) throw error('control character in string');
      if (c !== '\\') {
        out += c;
        i++;
        continue;
      }
      const e = text[i + 1];
      const simple = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' };
      if (e in simple) {
        out += simple[e];
        i += 2;
      } else if (e === 'u' && /^[0-9a-fA-F]{4}$/.test(text.slice(i + 2, i + 6))) {
        out += String.fromCharCode(parseInt(text.slice(i + 2, i + 6), 16));
        i += 6;
      } else {
        throw error('invalid escape in string');
      }
    }
  };

  const parseValue = () => {
    skip();
    const c = text[i];
    if (c === '{') return parseObject();
    if (c === '[') return parseArray();
    if (c === '"') return parseString();
    const start = i;
    for (const literal of ['true', 'false', 'null']) {
      if (text.startsWith(literal, i)) {
        i += literal.length;
        return { type: literal, start, end: i, value: literal };
      }
    }
    const number = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
    number.lastIndex = i;
    const m = number.exec(text);
    if (m && m[0].length > 0) {
      i += m[0].length;
      return { type: 'number', start, end: i, value: m[0] };
    }
    throw error(i >= text.length ? 'unexpected end of file' : `unexpected character ${JSON.stringify(c)}`);
  };

  const parseObject = () => {
    const start = i++;
    const members = [];
    for (;;) {
      skip();
      if (text[i] === '}' && (members.length === 0 || jsonc)) break;
      if (text[i] !== '"') throw error('expected a member name');
      const key = parseString();
      skip();
      if (text[i] !== ':') throw error("expected ':'");
      i++;
      const value = parseValue();
      members.push({ key: key.value, keyStart: key.start, value });
      skip();
      if (text[i] === ',') {
        i++;
        continue;
      }
      if (text[i] === '}') break;
      throw error("expected ',' or '}'");
    }
    i++;
    return { type: 'object', start, end: i, members };
  };

  const parseArray = () => {
    const start = i++;
    const items = [];
    for (;;) {
      skip();
      if (text[i] === ']' && (items.length === 0 || jsonc)) break;
      items.push(parseValue());
      skip();
      if (text[i] === ',') {
        i++;
        continue;
      }
      if (text[i] === ']') break;
      throw error("expected ',' or ']'");
    }
    i++;
    return { type: 'array', start, end: i, items };
  };

  const root = parseValue();
  skip();
  if (i < text.length) throw error('unexpected text after the document');
  return root;
}

// A comparable text of a node's value: members in their order, numbers as
// written. Two documents are the same data when their canonical texts match.
export function canonical(node, skip = () => false, path = []) {
  switch (node.type) {
    case 'object':
      return `{${node.members
        .filter((m) => !skip([...path, m.key], m.value))
        .map((m) => `${JSON.stringify(m.key)}:${canonical(m.value, skip, [...path, m.key])}`)
        .join(',')}}`;
    case 'array':
      return `[${node.items.map((item, n) => canonical(item, skip, [...path, n])).join(',')}]`;
    case 'string':
      return JSON.stringify(node.value);
    default:
      return node.value;
  }
}

// The plain value of a node (numbers as JavaScript numbers).
export function plain(node) {
  switch (node.type) {
    case 'object':
      return Object.fromEntries(node.members.map((m) => [m.key, plain(m.value)]));
    case 'array':
      return node.items.map(plain);
    case 'number':
      return Number(node.value);
    case 'true':
      return true;
    case 'false':
      return false;
    case 'null':
      return null;
    default:
      return node.value;
  }
}

export function findMembers(object, key) {
  return object.members.filter((m) => m.key === key);
}

const lineStart = (text, pos) => text.lastIndexOf('\n', pos - 1) + 1;

// The white space before `pos` on its line, or null when something else
// comes first (the member shares its line with other text).
function ownLineIndent(text, pos) {
  const before = text.slice(lineStart(text, pos), pos);
  return /^[ \t]*$/.test(before) ? before : null;
}

function lineIndent(text, pos) {
  return /^[ \t]*/.exec(text.slice(lineStart(text, pos)))[0];
}

export function detectStyle(text, root) {
  const eol = text.includes('\r\n') ? '\r\n' : '\n';
  let unit = '  ';
  const first = root.type === 'object' ? root.members[0] : undefined;
  if (first) {
    const indent = ownLineIndent(text, first.keyStart);
    if (indent) unit = indent.slice(lineIndent(text, root.start).length) || indent;
  }
  return { eol, unit };
}

function render(value, style, indent) {
  return JSON.stringify(value, null, style.unit).split('\n').join(style.eol + indent);
}

const splice = (text, start, end, insert) => text.slice(0, start) + insert + text.slice(end);

// Skips white space and comments; answers the next position.
function skipTrivia(text, pos) {
  for (;;) {
    while (pos < text.length && WS.has(text[pos])) pos++;
    if (text.startsWith('//', pos)) {
      while (pos < text.length && text[pos] !== '\n') pos++;
    } else if (text.startsWith('/*', pos)) {
      const close = text.indexOf('*/', pos + 2);
      pos = close < 0 ? text.length : close + 2;
    } else {
      return pos;
    }
  }
}

// The end of the line that `pos` is on, when only white space and comments
// follow on it; else null.
function restOfLineIsTrivia(text, pos) {
  let p = pos;
  for (;;) {
    while (p < text.length && (text[p] === ' ' || text[p] === '\t')) p++;
    if (text.startsWith('/*', p)) {
      const close = text.indexOf('*/', p + 2);
      if (close < 0 || text.slice(p, close).includes('\n')) return null;
      p = close + 2;
      continue;
    }
    if (text.startsWith('//', p)) {
      while (p < text.length && text[p] !== '\n') p++;
    }
    break;
  }
  if (p >= text.length) return p;
  if (text[p] === '\n') return text[p - 1] === '\r' ? p - 1 : p;
  if (text[p] === '\r' && text[p + 1] === '\n') return p;
  return null;
}

// Adds `"key": value` as the last member of `object`.
export function insertMember(text, object, key, value, style) {
  const member = (indent) => `${JSON.stringify(key)}: ${render(value, style, indent)}`;
  const outer = lineIndent(text, object.start);
  const inner = outer + style.unit;
  if (object.members.length === 0) {
    const interior = text.slice(object.start + 1, object.end - 1);
    if (/^\s*$/.test(interior)) {
      return splice(text, object.start + 1, object.end - 1, `${style.eol}${inner}${member(inner)}${style.eol}${outer}`);
    }
    return splice(text, object.start + 1, object.start + 1, `${style.eol}${inner}${member(inner)}`);
  }
  const last = object.members[object.members.length - 1];
  const indent = ownLineIndent(text, last.keyStart);
  const afterValue = last.value.end;
  if (indent === null) {
    return splice(text, afterValue, afterValue, `, ${JSON.stringify(key)}: ${JSON.stringify(value)}`);
  }
  const next = skipTrivia(text, afterValue);
  const hasTrailingComma = text[next] === ',';
  const commaEnd = hasTrailingComma ? next + 1 : afterValue;
  const lineEnd = restOfLineIsTrivia(text, commaEnd);
  if (lineEnd === null) {
    return splice(text, afterValue, afterValue, `,${style.eol}${indent}${member(indent)}`);
  }
  // Our member goes on a line of its own after any comment that ends the
  // last member's line, so that comment stays where it was; a file that
  // ends its members with a comma gets one after ours too.
  const withMember = splice(text, lineEnd, lineEnd, `${style.eol}${indent}${member(indent)}${hasTrailingComma ? ',' : ''}`);
  return hasTrailingComma ? withMember : splice(withMember, afterValue, afterValue, ',');
}

// Replaces the value of `member` (a member of some object in `text`).
export function replaceMemberValue(text, member, value, style) {
  const indent = ownLineIndent(text, member.keyStart);
  const rendered = indent === null ? JSON.stringify(value) : render(value, style, indent);
  return splice(text, member.value.start, member.value.end, rendered);
}

// Takes the member at `index` out of `object` with its comma, and with its
// line when it had one of its own; comments around it stay.
export function removeMember(text, object, index) {
  const members = object.members;
  const member = members[index];
  const afterValue = skipTrivia(text, member.value.end);
  const trailingComma = text[afterValue] === ',';
  const end = trailingComma ? afterValue + 1 : member.value.end;
  const last = index === members.length - 1;
  if (members.length === 1) {
    const rest = text.slice(end, object.end - 1);
    const before = text.slice(object.start + 1, member.keyStart);
    if (/^\s*$/.test(rest) && /^\s*$/.test(before)) return splice(text, object.start + 1, object.end - 1, '');
  }
  if (ownLineIndent(text, member.keyStart) !== null) {
    const start = lineStart(text, member.keyStart);
    const lineBreak = text[start - 2] === '\r' ? start - 2 : start - 1;
    const out = splice(text, lineBreak, end, '');
    if (!last || trailingComma || index === 0) return out;
    // The last of several without a comma of its own: the one before it goes.
    const comma = skipTrivia(text, members[index - 1].value.end);
    return splice(out, comma, comma + 1, '');
  }
  if (!last || index === 0) {
    let stop = end;
    while (stop < text.length && (text[stop] === ' ' || text[stop] === '\t')) stop++;
    return splice(text, member.keyStart, stop, '');
  }
  return splice(text, members[index - 1].value.end, member.value.end, '');
}
