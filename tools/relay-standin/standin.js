#!/usr/bin/env node
// A relay stand-in for the host's tests and for trying the program without the relay service.
//
// It listens on 127.0.0.1 only and serves:
//   POST /api/rooms                          -> {"roomId":..,"hostSecret":..}
//   PUT  /api/rooms/<roomId>/password        -> bearer check, body {"name"?,"password"?: text|null}
//   WS   /api/rooms/<roomId>/ws              -> the host's connection (subprotocols
//                                               "quintavel.v1" and "host.<secret>")
//   WS   /test/rooms/<roomId>/musician       -> a musician: gets what the host sends, and what it
//                                               sends goes to the host as it is
// Tests script it through standard input: one JSON object per line, one JSON answer per line on
// standard output (see README.md). The first line on standard output is the port alone.
'use strict';

const http = require('http');
const https = require('https');
const fs = require('fs');
const crypto = require('crypto');
const readline = require('readline');
const { WebSocketServer } = require('ws');

// ------------------------------------------------------------------------------------------------
// Options

function parseArgs(argv) {
  const o = { port: 0, cert: null, key: null, roomsFile: null, rooms: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) fail(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') o.port = Number(next());
    else if (a === '--cert') o.cert = next();
    else if (a === '--key') o.key = next();
    else if (a === '--rooms-file') o.roomsFile = next();
    else if (a === '--room') o.rooms.push(next());
    else if (a === '--help' || a === '-h') {
      process.stdout.write(
        'usage: node standin.js [--port N] [--cert FILE --key FILE] [--rooms-file FILE] [--room ID:SECRET]...\n');
      process.exit(0);
    } else fail(`unknown argument ${a}`);
  }
  if (!Number.isInteger(o.port) || o.port < 0 || o.port > 65535) fail('bad --port');
  if ((o.cert === null) !== (o.key === null)) fail('--cert and --key go together');
  return o;
}

function fail(msg) {
  process.stderr.write(`relay-standin: ${msg}\n`);
  process.exit(2);
}

const opts = parseArgs(process.argv.slice(2));

// ------------------------------------------------------------------------------------------------
// State

const LOG_LIMIT = 20000;
const rooms = new Map(); // roomId -> Room
const global = {
  counters: { creations: 0, updates: 0, upgrades: 0, tlsErrors: 0, requests: 0 },
  requests: [], // {method, path, auth, body}
  scripts: { create: [], password: [], ws: [] },
  pong: true,
  pongDelayMs: 0,
};

function newRoom(id, secret) {
  const r = {
    id,
    secret,
    name: '',
    password: null,
    host: null,
    musicians: new Set(),
    log: [], // what the host sent: {type:'text',data} | {type:'binary',hex}
    handshakes: [], // {protocolHeaders:[...], answered: token|null}
    closes: [], // {code, reason} of host connections, as seen by the stand-in
    counters: { attempts: 0, connections: 0, texts: 0, binaries: 0, pings: 0, protoPongs: 0, closes: 0, floodSent: 0 },
  };
  rooms.set(id, r);
  return r;
}

function randomId(bytes) {
  return crypto.randomBytes(bytes).toString('base64url');
}

function saveRooms() {
  if (!opts.roomsFile) return;
  const list = [...rooms.values()].map((r) => ({ id: r.id, secret: r.secret, name: r.name, password: r.password }));
  fs.writeFileSync(opts.roomsFile, JSON.stringify(list));
}

function loadRooms() {
  for (const spec of opts.rooms) {
    const i = spec.indexOf(':');
    if (i <= 0) fail('--room wants ID:SECRET');
    newRoom(spec.slice(0, i), spec.slice(i + 1));
  }
  if (opts.roomsFile && fs.existsSync(opts.roomsFile)) {
    for (const saved of JSON.parse(fs.readFileSync(opts.roomsFile, 'utf8'))) {
      const r = newRoom(saved.id, saved.secret);
      r.name = saved.name || '';
      r.password = saved.password ?? null;
    }
  }
  saveRooms(); // the rooms given with --room too
}

// Milliseconds since the stand-in started (fractional), for the order and spacing of frames.
function now() {
  return Math.round(performance.now() * 1000) / 1000;
}

function pushLog(list, item) {
  item.at = now();
  if (list.length < LOG_LIMIT) list.push(item);
}

// ------------------------------------------------------------------------------------------------
// HTTP: rooms interface

function sendJson(res, status, obj) {
  const body = obj === undefined ? '' : JSON.stringify(obj);
  const headers = { 'Content-Length': Buffer.byteLength(body) };
  if (body) headers['Content-Type'] = 'application/json';
  res.writeHead(status, headers);
  res.end(body);
}

// A scripted answer replaces the default one: {status, body, delayMs, drop, apply}. With `apply`
// the request is carried out as usual first and only its answer is replaced (a change the relay
// made whose answer is lost or fails on the way back).
function scripted(route, res, req, fallback) {
  const s = global.scripts[route].shift();
  const go = () => {
    if (!s || (s.status === undefined && !s.drop)) return fallback(true);
    if (s.apply) fallback(false);
    if (s.drop) return req.socket.destroy();
    const body = s.body === undefined ? '' : String(s.body);
    res.writeHead(s.status, { 'Content-Type': s.contentType || 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  };
  if (s && s.delayMs) setTimeout(go, s.delayMs);
  else go();
}

function authState(req, room) {
  const h = req.headers['authorization'];
  if (h === undefined) return 'missing';
  return room && h === `Bearer ${room.secret}` ? 'ok' : 'bad';
}

function handleRequest(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://relay.invalid');
    const path = url.pathname;
    global.counters.requests++;
    const m = /^\/api\/rooms\/([^/]+)\/password$/.exec(path);
    const room = m ? rooms.get(decodeURIComponent(m[1])) : undefined;
    pushLog(global.requests, {
      method: req.method,
      path,
      auth: authState(req, room),
      contentType: req.headers['content-type'] || null,
      body,
    });

    if (req.method === 'POST' && path === '/api/rooms') {
      global.counters.creations++;
      return scripted('create', res, req, (answer) => {
        const r = newRoom(randomId(6), randomId(24));
        saveRooms();
        if (answer) sendJson(res, 200, { roomId: r.id, hostSecret: r.secret });
      });
    }
    if (req.method === 'PUT' && m) {
      global.counters.updates++;
      return scripted('password', res, req, (answer) => {
        const refuse = (status, error) => answer && sendJson(res, status, { error });
        if (!room) return refuse(404, 'room not found');
        if (authState(req, room) !== 'ok') return refuse(401, 'unauthorized');
        let change;
        try {
          change = JSON.parse(body);
        } catch {
          return refuse(400, 'bad request');
        }
        if (change === null || typeof change !== 'object' || Array.isArray(change)) return refuse(400, 'bad request');
        if ('name' in change && typeof change.name !== 'string') return refuse(400, 'bad name');
        if ('password' in change && change.password !== null && typeof change.password !== 'string')
          return refuse(400, 'bad password');
        if ('name' in change) room.name = change.name;
        if ('password' in change) room.password = change.password;
        saveRooms();
        if (!answer) return;
        res.writeHead(204);
        res.end();
      });
    }
    sendJson(res, 404, { error: 'not found' });
  });
}

// ------------------------------------------------------------------------------------------------
// WebSockets: the host and the musicians

const wss = new WebSocketServer({
  noServer: true,
  clientTracking: false,
  // The answer token is decided in the upgrade handler and handed over on the request.
  handleProtocols: (_protocols, req) => (req.standinProtocol === undefined ? false : req.standinProtocol),
});

function refuseUpgrade(socket, status, text) {
  socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

function handleUpgrade(req, socket, head) {
  const url = new URL(req.url, 'http://relay.invalid');
  const hostPath = /^\/api\/rooms\/([^/]+)\/ws$/.exec(url.pathname);
  const musicianPath = /^\/test\/rooms\/([^/]+)\/musician$/.exec(url.pathname);
  socket.on('error', () => {});

  if (musicianPath) {
    const room = rooms.get(decodeURIComponent(musicianPath[1]));
    if (!room) return refuseUpgrade(socket, 404, 'Not Found');
    req.standinProtocol = undefined;
    return wss.handleUpgrade(req, socket, head, (ws) => attachMusician(room, ws));
  }
  if (!hostPath) return refuseUpgrade(socket, 404, 'Not Found');

  global.counters.upgrades++;
  const roomId = decodeURIComponent(hostPath[1]);
  const room = rooms.get(roomId);
  // Every Sec-WebSocket-Protocol header line as sent (node would join repeated ones).
  const protocolHeaders = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2)
    if (req.rawHeaders[i].toLowerCase() === 'sec-websocket-protocol') protocolHeaders.push(req.rawHeaders[i + 1]);
  const offered = protocolHeaders.join(',').split(',').map((t) => t.trim()).filter((t) => t);
  const handshake = { protocolHeaders, offered, answered: null };
  if (room) {
    room.counters.attempts++;
    pushLog(room.handshakes, handshake);
  }

  const s = global.scripts.ws.shift() || {};
  const go = () => {
    if (s.drop) return socket.destroy();
    if (s.status !== undefined) return refuseUpgrade(socket, s.status, 'Refused');
    if (!offered.includes('quintavel.v1')) return refuseUpgrade(socket, 400, 'Bad Request');
    let token = 'quintavel.v1';
    if ('protocol' in s) token = s.protocol === null ? undefined : s.protocol;
    req.standinProtocol = token;
    handshake.answered = token === undefined ? null : token;
    wss.handleUpgrade(req, socket, head, (ws) => {
      // The room's checks come after the upgrade, as close codes.
      if (s.closeCode !== undefined) return ws.close(s.closeCode, s.closeReason || 'refused');
      if (!room) return ws.close(4404, 'room not found');
      if (!offered.includes(`host.${room.secret}`)) return ws.close(4401, 'unauthorized');
      attachHost(room, ws);
    });
  };
  if (s.delayMs) setTimeout(go, s.delayMs);
  else go();
}

function attachHost(room, ws) {
  if (room.host) room.host.close(4409, 'replaced');
  room.host = ws;
  room.counters.connections++;
  ws.on('message', (data, isBinary) => {
    if (room.host !== ws) return;
    if (!isBinary) {
      const text = data.toString('utf8');
      if (text === 'ping') {
        room.counters.pings++;
        if (global.pong) {
          const answer = () => ws.readyState === ws.OPEN && ws.send('pong');
          if (global.pongDelayMs) setTimeout(answer, global.pongDelayMs);
          else answer();
        }
        return;
      }
      room.counters.texts++;
      pushLog(room.log, { type: 'text', data: text });
      for (const m of room.musicians) m.send(text);
    } else {
      room.counters.binaries++;
      pushLog(room.log, { type: 'binary', hex: Buffer.from(data).toString('hex') });
      for (const m of room.musicians) m.send(data, { binary: true });
    }
  });
  ws.on('pong', () => room.counters.protoPongs++);
  ws.on('close', (code, reason) => {
    room.counters.closes++;
    pushLog(room.closes, { code, reason: reason.toString() });
    if (room.host === ws) room.host = null;
  });
  ws.on('error', () => {});
}

function attachMusician(room, ws) {
  room.musicians.add(ws);
  ws.on('message', (data, isBinary) => {
    if (room.host) room.host.send(data, { binary: isBinary });
  });
  ws.on('close', () => room.musicians.delete(ws));
  ws.on('error', () => {});
}

// ------------------------------------------------------------------------------------------------
// Control: one JSON command per line on standard input, one JSON answer per line on standard output

function pickRoom(c) {
  if (c.room !== undefined) {
    const r = rooms.get(c.room);
    if (!r) throw new Error(`no room ${c.room}`);
    return r;
  }
  if (rooms.size === 0) throw new Error('no room');
  return [...rooms.values()].pop(); // the newest
}

function liveHost(c) {
  const r = pickRoom(c);
  if (!r.host) throw new Error(`room ${r.id} has no host connection`);
  return { r, ws: r.host };
}

function roomView(r) {
  return {
    roomId: r.id,
    hostSecret: r.secret,
    name: r.name,
    password: r.password,
    hostConnected: r.host !== null,
    musicians: r.musicians.size,
    counters: r.counters,
  };
}

function counterOf(c) {
  if (c.room === undefined && c.counter in global.counters) return global.counters[c.counter];
  return pickRoom(c).counters[c.counter];
}

const commands = {
  status: () => ({ counters: global.counters, pong: global.pong, pongDelayMs: global.pongDelayMs,
                   rooms: [...rooms.values()].map(roomView) }),
  room: (c) => {
    const r = rooms.get(c.roomId) || newRoom(c.roomId || randomId(6), c.hostSecret || randomId(24));
    if (c.hostSecret) r.secret = c.hostSecret;
    saveRooms();
    return roomView(r);
  },
  forget: (c) => {
    const r = pickRoom(c);
    rooms.delete(r.id);
    saveRooms();
    if (c.drop && r.host) r.host.terminate();
    return {};
  },
  script: (c) => {
    if (!(c.route in global.scripts)) throw new Error('route is create, password or ws');
    const n = c.count === undefined ? 1 : c.count;
    for (let i = 0; i < n; i++) global.scripts[c.route].push(c.answer || {});
    return { queued: global.scripts[c.route].length };
  },
  unscript: () => {
    for (const k of Object.keys(global.scripts)) global.scripts[k] = [];
    return {};
  },
  pong: (c) => {
    if (c.on !== undefined) global.pong = !!c.on;
    if (c.delayMs !== undefined) global.pongDelayMs = c.delayMs;
    return { pong: global.pong, pongDelayMs: global.pongDelayMs };
  },
  send: (c) => {
    const { ws } = liveHost(c);
    const sentNs = String(process.hrtime.bigint());
    if (c.hex !== undefined) ws.send(Buffer.from(c.hex, 'hex'), { binary: true });
    else ws.send(String(c.text));
    return { sentNs };
  },
  // Sends `count` watch messages over `durationMs` on an open-loop schedule (each millisecond
  // whatever is due by then, whether or not the host keeps up), with `buses` and a client count
  // that changes with every message: 1 + (i % 97) for the i-th, or always `clients` when given.
  // Answers at once; the room's counter floodSent tells how many have left.
  flood: (c) => {
    const r = pickRoom(c);
    if (!r.host) throw new Error(`room ${r.id} has no host connection`);
    const count = Number(c.count);
    const duration = Math.max(1, Number(c.durationMs === undefined ? 1000 : c.durationMs));
    if (!Number.isInteger(count) || count < 0) throw new Error('count must be a whole number');
    const buses = c.buses || [];
    const start = performance.now();
    let sent = 0;
    r.counters.floodSent = 0;
    const tick = () => {
      const ws = r.host;
      if (!ws) return; // the host went away: the flood ends
      const due = Math.min(count, Math.ceil((count * (performance.now() - start)) / duration));
      for (; sent < due; sent++) {
        const clients = c.clients === undefined ? 1 + (sent % 97) : c.clients;
        ws.send(JSON.stringify({ t: 'watch', buses, meters: false, clients }));
      }
      r.counters.floodSent = sent;
      if (sent < count) setTimeout(tick, 1);
    };
    tick();
    return { expectedClients: count === 0 ? null : c.clients === undefined ? 1 + ((count - 1) % 97) : c.clients };
  },
  bye: (c) => {
    const { ws } = liveHost(c);
    ws.send(JSON.stringify({ t: 'bye', code: c.code === undefined ? 4404 : c.code }));
    return {};
  },
  close: (c) => {
    const { ws } = liveHost(c);
    if (c.code === undefined) ws.close();
    else ws.close(c.code, c.reason || '');
    return {};
  },
  drop: (c) => {
    const { ws } = liveHost(c);
    ws.terminate();
    return {};
  },
  wsping: (c) => {
    const { ws } = liveHost(c);
    ws.ping();
    return {};
  },
  log: (c) => {
    const r = pickRoom(c);
    return { frames: r.log, handshakes: r.handshakes, closes: r.closes, counters: r.counters };
  },
  requests: () => ({ requests: global.requests }),
  clear: () => {
    global.requests = [];
    for (const k of Object.keys(global.counters)) global.counters[k] = 0;
    for (const r of rooms.values()) {
      r.log = [];
      r.handshakes = [];
      r.closes = [];
      for (const k of Object.keys(r.counters)) r.counters[k] = 0;
    }
    return {};
  },
  // Answers once the counter has reached atLeast, or with ok:false after timeoutMs.
  wait: (c) =>
    new Promise((resolve, reject) => {
      const until = Date.now() + (c.timeoutMs === undefined ? 10000 : c.timeoutMs);
      const want = c.atLeast === undefined ? 1 : c.atLeast;
      const check = () => {
        let v;
        try {
          v = counterOf(c);
        } catch {
          v = undefined; // the room may not exist yet
        }
        if (v !== undefined && v >= want) return resolve({ value: v });
        if (Date.now() >= until) return reject(new Error(`timed out waiting for ${c.counter} >= ${want} (at ${v})`));
        setTimeout(check, 5);
      };
      check();
    }),
  quit: () => {
    setImmediate(() => process.exit(0));
    return {};
  },
};

function answer(id, obj) {
  process.stdout.write(JSON.stringify(id === undefined ? obj : { id, ...obj }) + '\n');
}

function runCommand(line) {
  if (!line.trim()) return;
  let c;
  try {
    c = JSON.parse(line);
  } catch {
    return answer(undefined, { ok: false, error: 'not JSON' });
  }
  const f = commands[c.cmd];
  if (!f) return answer(c.id, { ok: false, error: `unknown command ${c.cmd}` });
  Promise.resolve()
    .then(() => f(c))
    .then(
      (r) => answer(c.id, { ok: true, ...r }),
      (e) => answer(c.id, { ok: false, error: e.message }),
    );
}

// ------------------------------------------------------------------------------------------------
// Start

loadRooms();
const server = opts.cert
  ? https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) }, handleRequest)
  : http.createServer(handleRequest);
server.on('upgrade', handleUpgrade);
server.on('tlsClientError', () => global.counters.tlsErrors++);
server.on('clientError', (_e, socket) => socket.destroy());
server.listen(opts.port, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', runCommand);
  // The test that started us has gone: so do we.
  rl.on('close', () => process.exit(0));
});
server.on('error', (e) => fail(e.message));
