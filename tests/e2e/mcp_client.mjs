// The reference MCP client (the TypeScript SDK) drives `remote-agent mcp` over stdio against a
// headless Remote: the fixed tool list, the library tools, and an SSH session to a private sshd
// from first contact (refused, host key trusted) to a command whose output is read back from the
// screen. Run by agent_test.cpp, which starts Remote and the sshd and passes, in the environment:
//   MCP_CLIENT_DIR   where the SDK is installed (node_modules inside)
//   REMOTE_AGENT     the remote-agent binary;  REMOTE_SOCKET  the automation socket
//   SSH_PORT, SSH_USER, SSH_FINGERPRINT   the sshd on 127.0.0.1 and its Ed25519 key's SHA256:…
// Exits non-zero on the first failed check, naming it.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

function setting(name) {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set`);
    return value;
}

const sdk = createRequire(path.join(setting('MCP_CLIENT_DIR'), 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

const client = new Client({ name: 'remote-e2e', version: '1.0.0' });
await client.connect(
    new StdioClientTransport({
        command: setting('REMOTE_AGENT'),
        args: ['--socket', setting('REMOTE_SOCKET'), 'mcp'],
        stderr: 'inherit',
    }),
);

function step(what) {
    console.log(`mcp-client: ${what}`);
}

function only_text(name, result) {
    assert.equal(result.content.length, 1, `${name}: ${JSON.stringify(result)}`);
    assert.equal(result.content[0].type, 'text', `${name}: ${JSON.stringify(result)}`);
    return result.content[0].text;
}

// A call that succeeds; its JSON.
async function ok(name, args = {}) {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, false, `${name} ${JSON.stringify(args)}: ${JSON.stringify(result)}`);
    return JSON.parse(only_text(name, result));
}

// A call that is refused; its text.
async function refused(name, args = {}) {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, true, `${name} ${JSON.stringify(args)} was not refused`);
    return only_text(name, result);
}

const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function listed(id) {
    const { connections } = await ok('list_connections');
    return connections.find((entry) => entry.connection === id);
}

step('tools/list');
const { tools } = await client.listTools();
assert.deepEqual(
    tools.map((tool) => tool.name).sort(),
    [
        'act_on_widget',
        'capture_window',
        'connect',
        'delete_connection',
        'disconnect',
        'forget_host_key',
        'list_connections',
        'poll_operation',
        'read_accessibility_tree',
        'read_screen',
        'rename_connection',
        'save_connection',
        'send_text',
        'set_favorite',
        'trust_host_key',
    ],
);
for (const tool of tools) {
    assert.doesNotMatch(tool.name, /\d/, 'a tool name carries an id');
    for (const hint of ['readOnlyHint', 'destructiveHint', 'openWorldHint'])
        assert.equal(typeof tool.annotations?.[hint], 'boolean', `${tool.name}: ${hint}`);
}
const save_schema = tools.find((tool) => tool.name === 'save_connection').inputSchema;
for (const field of ['connection', 'name', 'host', 'port', 'user', 'kind', 'auth', 'group', 'gateway'])
    assert.ok(field in save_schema.properties, `save_connection takes no ${field}`);

step('refusals before anything is saved');
assert.equal((await ok('list_connections')).session, null);
const never_saved = '0f0e0d0c-0b0a-4998-8776-655443322110';
for (const [name, args, expected] of [
    ['send_text', { text: 'ls\n' }, /^no_session: /],
    ['read_screen', {}, /^no_session: /],
    ['connect', { connection: never_saved }, /^unknown_connection: .*0f0e0d0c-/],
    ['delete_connection', { connection: never_saved }, /^unknown_connection: /],
    ['rename_connection', { connection: 'shell', name: 'x' }, /^invalid_arguments: connection /],
    ['set_favorite', { connection: never_saved }, /^invalid_arguments: favorite /],
    [
        'save_connection',
        { name: ' ', host: '127.0.0.1', port: 22, kind: 'Ssh', auth: 'Password' },
        /^remote\.invalid_connection: Name is required$/,
    ],
    [
        'save_connection',
        { name: 'Wrong auth', host: '127.0.0.1', port: 5900, kind: 'Vnc', auth: 'PublicKey' },
        /^remote\.invalid_connection: VNC profiles support password authentication only\.$/,
    ],
]) {
    assert.match(await refused(name, args), expected, `${name} ${JSON.stringify(args)}`);
}

step('a profile that cannot connect: its reason in the list, and connect refused with it');
const rdp = (await ok('save_connection', {
    name: 'Desk', host: '127.0.0.1', port: 3389, kind: 'Rdp', auth: 'Password',
})).connection;
assert.match(rdp, uuid);
const not_ready = await listed(rdp);
assert.equal(not_ready.kind, 'Rdp');
assert.equal(not_ready.target, '127.0.0.1:3389');
assert.equal(not_ready.port, 3389);
assert.equal(not_ready.ready, false);
assert.equal(not_ready.code, 'transport_backend_unavailable');
assert.match(not_ready.reason, /RDP/);
assert.equal(await refused('connect', { connection: rdp }), `${not_ready.code}: ${not_ready.reason}`);
await ok('delete_connection', { connection: rdp });
assert.equal(await listed(rdp), undefined);

step('save_connection, rename_connection, set_favorite');
const saved = await ok('save_connection', {
    name: 'MCP shell',
    host: '127.0.0.1',
    port: Number(setting('SSH_PORT')),
    user: setting('SSH_USER'),
    kind: 'Ssh',
    auth: 'PublicKey',
    group: 'tests',
});
const id = saved.connection;
assert.match(id, uuid);
const port = Number(setting('SSH_PORT'));
const user = setting('SSH_USER');
assert.deepEqual(await listed(id), {
    connection: id, name: 'MCP shell', kind: 'Ssh', target: `${user}@127.0.0.1:${port}`,
    host: '127.0.0.1', port, user, auth: 'PublicKey', group: 'tests', favorite: false, ready: true,
});
assert.deepEqual((await client.listTools()).tools, tools, 'the tool list changed with the library');
await ok('rename_connection', { connection: id, name: 'MCP test shell' });
// Either state can be asked for whatever the current one is.
for (const favorite of [true, true, false, false, true]) {
    await ok('set_favorite', { connection: id.toUpperCase(), favorite });
    assert.equal((await listed(id)).favorite, favorite);
}
assert.equal((await listed(id)).name, 'MCP test shell');

step('save_connection through a saved SSH connection');
const desk = (await ok('save_connection', {
    name: 'Desk via shell', host: 'localhost', port: 5901, kind: 'Vnc', auth: 'Password', gateway: id,
})).connection;
assert.equal((await listed(desk)).gateway, id);
assert.equal((await listed(desk)).ready, true);
assert.equal(
    await refused('save_connection', {
        name: 'Desk', host: 'localhost', port: 5901, kind: 'Vnc', auth: 'Password', gateway: never_saved,
    }),
    'remote.invalid_connection: The SSH connection this profile goes through no longer exists.',
);
await ok('delete_connection', { connection: desk });

step('connect: refused on first contact, naming the host key');
const problem = await refused('connect', { connection: id });
assert.match(problem, /^remote\.connect_failed: .*needs explicit trust/);
const fingerprint = problem.match(/SHA256:[A-Za-z0-9+/]+/)?.[0];
assert.equal(fingerprint, setting('SSH_FINGERPRINT'));
const { session } = await ok('list_connections');
assert.equal(session?.connection, id);
assert.ok(session.offers.some((offer) => offer.tool === 'trust_host_key'), JSON.stringify(session));

step('trust_host_key, connect');
await ok('trust_host_key', { fingerprint });
await ok('connect', { connection: id });

step('send_text, read_screen');
await ok('send_text', { text: 'echo mcp-$((6*7))\n' });
// The shell's answer on a line of its own, not the echoed command.
const answered = (read) => read.text.split('\n').some((line) => line.trim() === 'mcp-42');
let screen = await ok('read_screen', { scrollback: 0 });
for (const deadline = Date.now() + 10_000; !answered(screen) && Date.now() < deadline; ) {
    await sleep(50);
    screen = await ok('read_screen', { scrollback: 0 });
}
assert.ok(answered(screen), `no mcp-42 line on the screen:\n${screen.text}`);
assert.ok(Number.isInteger(screen.columns) && screen.columns > 0, JSON.stringify(screen));
assert.ok(Number.isInteger(screen.rows) && screen.rows > 0, JSON.stringify(screen));
assert.ok(screen.cursor.row >= 0 && screen.cursor.row < screen.rows, JSON.stringify(screen.cursor));
assert.ok(screen.cursor.col >= 0 && screen.cursor.col <= screen.columns, JSON.stringify(screen.cursor));

step('capture_window');
const capture = await client.callTool({ name: 'capture_window', arguments: {} });
assert.equal(capture.isError, false, JSON.stringify(capture));
assert.equal(capture.content.length, 1);
assert.equal(capture.content[0].type, 'image');
assert.equal(capture.content[0].mimeType, 'image/png');
const png = Buffer.from(capture.content[0].data, 'base64');
assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
assert.equal(png.subarray(12, 16).toString('latin1'), 'IHDR');
assert.ok(png.readUInt32BE(16) > 0 && png.readUInt32BE(20) > 0, 'an empty picture');

step('disconnect, delete_connection');
await ok('disconnect');
assert.equal((await ok('list_connections')).session, null);
assert.match(await refused('disconnect'), /^no_session: /);
await ok('delete_connection', { connection: id });
assert.equal(await listed(id), undefined);

await client.close();
step('all checks passed');
