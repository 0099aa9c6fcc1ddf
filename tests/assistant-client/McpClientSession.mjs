// A real MCP client (the @modelcontextprotocol/sdk pinned in deps/npm/mcp-sdk) against the real app under a
// virtual X display, in temporary XDG folders. Run inside xvfb-run (see CMakeLists.txt).
//
// 1. The app runs as the test host with its assistant connections on. The settings pane's switches grant
//    access to Claude (relay and documents): access.json then holds a 72-character token. Two SDK sessions
//    through `tessaril-mcp --client=claude-relay` and `--client=claude-document` create and read a relay and
//    list the documents; the SDK checks every result against its tool's outputSchema. Hostile input follows:
//    a Chinese name at the 120-character limit and one character over it, CRLF texts, a task text with U+2028, a
//    lone surrogate, and an access file whose token the running app's endpoint does not name.
// 2. The app quits. Cold start as a user meets it: access stays on, no test switch, the app not running;
//    the tool server starts the app itself and the first list_documents answers within 30 s with the vault's
//    files.
// 3. A tool server whose app cannot start answers at once with an error result.

import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

// The shipped tool server, and its test build, which also takes the app to start from the environment.
const [appPath, toolServerPath, testingToolServerPath, modules, artifacts] = process.argv.slice(2);
const sdk = path.join(modules, "@modelcontextprotocol/sdk/dist/esm/client");
const { Client } = await import(pathToFileURL(path.join(sdk, "index.js")).href);
const { StdioClientTransport } = await import(pathToFileURL(path.join(sdk, "stdio.js")).href);

fs.mkdirSync(artifacts, { recursive: true });
const home = fs.mkdtempSync(path.join(os.tmpdir(), "tessaril-mcp-client."));
for (const folder of ["data", "config", "cache", "runtime"]) fs.mkdirSync(path.join(home, folder));
fs.chmodSync(path.join(home, "runtime"), 0o700);
const baseEnvironment = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data"),
  XDG_CONFIG_HOME: path.join(home, "config"), XDG_CACHE_HOME: path.join(home, "cache"),
  XDG_RUNTIME_DIR: path.join(home, "runtime"), LANG: "en_US.UTF-8" };
delete baseEnvironment.QT_QPA_PLATFORM;
delete baseEnvironment.TESSARIL_TEST_HOST;
delete baseEnvironment.TESSARIL_ASSISTANTS;
const shared = path.join(home, "data", "group.com.tessaril.app.ai", "AI");
const accessFile = (profile) => path.join(shared, "claude", ...(profile === "documents" ? ["documents"] : []), "access.json");

const apps = [];
let failed = false;
function check(condition, message) {
  if (!condition) {
    failed = true;
    console.error("FAIL: " + message);
  } else {
    console.log("ok: " + message);
  }
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(condition, limitMs, stepMs = 200) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if (await condition()) return true;
    await sleep(stepMs);
  }
  return false;
}
const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();
const shot = (name) => {
  try { execFileSync("import", ["-window", "root", path.join(artifacts, name + ".png")]); } catch { /* pictures are for looking only */ }
};
function appWindow() {
  try { return xdotool("search", "--onlyvisible", "--name", "^Tessaril$").split("\n")[0]; } catch { return ""; }
}
// Processes named as the app that run in this test's folders (the cold start's app is not our child).
function ownAppPids() {
  const pids = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = fs.readFileSync(`/proc/${entry}/environ`, "utf8");
      if (environ.includes(`XDG_DATA_HOME=${path.join(home, "data")}\0`) &&
          path.basename(fs.readlinkSync(`/proc/${entry}/exe`)) === "tessaril") pids.push(Number(entry));
    } catch { /* gone or not ours */ }
  }
  return pids;
}
async function quitApps() {
  for (const pid of ownAppPids()) { try { process.kill(pid, "SIGTERM"); } catch { } }
  return until(() => ownAppPids().length === 0 && !appWindow(), 30000);
}

async function session(client, environment, command = toolServerPath) {
  const transport = new StdioClientTransport({ command, args: [`--client=${client}`], env: environment, stderr: "pipe" });
  const sdkClient = new Client({ name: "tessaril-session-test", version: "1.0.0" });
  await sdkClient.connect(transport);
  return sdkClient;
}
// One tool call; the SDK validates structuredContent against the tool's outputSchema (listTools first).
async function call(client, name, args, timeout = 60000) {
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout });
  return result.structuredContent;
}

try {
  // 1. The running app, access granted in the settings pane.
  const env1 = { ...baseEnvironment, TESSARIL_TEST_HOST: "1", TESSARIL_ASSISTANTS: "1" };
  const log1 = fs.openSync(path.join(home, "app-1.log"), "w");
  apps.push(spawn(appPath, [], { env: env1, stdio: ["ignore", log1, log1] }));
  check(await until(() => appWindow() !== "", 60000), "the app's main window maps");
  const wid = appWindow();
  xdotool("windowmove", "--sync", wid, "0", "0");
  try { xdotool("windowfocus", "--sync", wid); } catch { }
  await sleep(1500);
  // Ctrl+comma opens the settings; the AI Assistants row is the fifth of its sidebar.
  xdotool("key", "ctrl+comma");
  await sleep(800);
  xdotool("mousemove", "--window", wid, "214", String(111 + 48 * 4), "click", "1");
  await sleep(800);
  shot("client-pane");
  // The Claude row of AI Relay: its switch.
  xdotool("mousemove", "--window", wid, "1072", "491", "click", "1");
  check(await until(() => fs.existsSync(accessFile("relay")), 10000), "the relay switch writes access.json");
  shot("client-relay-on");
  // Switching on shows the configuration modal; Escape closes it.
  xdotool("key", "Escape");
  await sleep(600);
  // Scrolled to its end, the pane shows the Claude row of the document assistant last.
  xdotool("mousemove", "--window", wid, "700", "500");
  for (let i = 0; i < 15; i++) xdotool("click", "5");
  await sleep(800);
  shot("client-pane-end");
  xdotool("mousemove", "--window", wid, "1072", String(Number(process.env.TESSARIL_DOCUMENT_SWITCH_Y || 631)), "click", "1");
  check(await until(() => fs.existsSync(accessFile("documents")), 10000), "the document switch writes access.json");
  shot("client-documents-on");
  xdotool("key", "Escape");
  await sleep(600);
  for (const profile of ["relay", "documents"]) {
    const access = fs.existsSync(accessFile(profile)) ? JSON.parse(fs.readFileSync(accessFile(profile), "utf8")) : {};
    check(access.enabled === true && typeof access.token === "string" && access.token.length === 72,
          `${profile} access.json holds a 72-character token`);
  }

  const relay = await session("claude-relay", baseEnvironment);
  const relayTools = (await relay.listTools()).tools.map((tool) => tool.name);
  check(JSON.stringify([...relayTools].sort()) === JSON.stringify(["create_relay", "list_relays", "read_relay", "update_relay",
    "update_relay_goal", "update_relay_requirements"]), "the relay profile lists its six tools: " + relayTools.join(" "));
  const created = await call(relay, "create_relay", { request_id: "sdk-1", name: "Launch plan", goal: "Ship the launch",
    task_changes: [{ operation: "create", text: "@Codex draft the notes" }] });
  check(created.response === "completed" && created.relay.version === 1, "create_relay writes version 1");
  const tasks = created.relay?.tasks ?? [];
  check(tasks.length === 1 && tasks[0].owner === "Codex", "the @Codex task is owned");
  const read = await call(relay, "read_relay", { relay_id: created.relay.relay_id });
  check(read.response === "completed" && read.relay.name === "Launch plan", "read_relay reads it back");
  const duplicate = await call(relay, "create_relay", { request_id: "sdk-2", name: "Launch plan", goal: "Again" });
  check(duplicate.response === "error" && duplicate.code === "relay_duplicate", "the same name is a duplicate");

  // Hostile input as outside clients send it. Names are bounded in characters, as "maxLength" is: 120
  // Chinese characters (360 bytes) fit; 121 are refused by the tool server before the app.
  const wide = await call(relay, "create_relay", { request_id: "sdk-3", name: "中".repeat(120), goal: "Ship" });
  check(wide.response === "completed" && wide.relay.name === "中".repeat(120), "a 120-character Chinese name is accepted");
  const over = await relay.callTool({ name: "create_relay", arguments: { request_id: "sdk-3b", name: "中".repeat(121), goal: "Ship" } })
    .catch((error) => error);
  check(over instanceof Error && /-32602/.test(String(over.code ?? over.message)), "a 121-character name is refused: " + over?.message);
  // CRLF in progress and context: the next update made with the version and token returned goes through.
  const crlf = await call(relay, "update_relay", { request_id: "sdk-4", relay_id: wide.relay.relay_id,
    expected_version: wide.relay.version, read_token: wide.relay.read_token,
    current_progress: "one\r\ntwo", relay_context: "a\r\nb" });
  check(crlf.response === "completed", "an update with CRLF texts is written");
  const reread = await call(relay, "read_relay", { relay_id: wide.relay.relay_id });
  check(reread.relay?.read_token === crlf.relay?.read_token, "a read keeps the token the CRLF update returned");
  const after = await call(relay, "update_relay", { request_id: "sdk-5", relay_id: wide.relay.relay_id,
    expected_version: crlf.relay.version, read_token: crlf.relay.read_token,
    task_changes: [{ operation: "create", text: "a\u2028b" }] });
  check(after.response === "error" && after.code === "relay_tasks", "a task text with U+2028 is refused: " + after.code);
  const fixed = await call(relay, "update_relay", { request_id: "sdk-6", relay_id: wide.relay.relay_id,
    expected_version: crlf.relay.version, read_token: crlf.relay.read_token,
    task_changes: [{ operation: "create", text: "one line" }] });
  check(fixed.response === "completed", "the relay stays writable with the token of the CRLF update");
  // A string ending in half a surrogate pair is not JSON the tool server reads: its "Invalid JSON" reply
  // names the request's id, so the call fails with that error, not by the client's own time-out.
  const surrogate = await relay.callTool({ name: "list_relays", arguments: { query: "a\ud83d" } }, undefined, { timeout: 20000 })
    .catch((error) => error);
  check(surrogate instanceof Error && surrogate.code === -32700, "a lone surrogate is refused as Invalid JSON: " + surrogate?.message);
  const afterSurrogate = await call(relay, "list_relays", {});
  check(afterSurrogate.response === "completed", "the session goes on after an undecodable line");
  // access.json holds a token the running app's endpoint does not name: nothing is sent to it; the tool
  // server starts the app (a second instance, which leaves at once) and waits 15 s for an endpoint with it.
  const granted = fs.readFileSync(accessFile("relay"), "utf8");
  fs.writeFileSync(accessFile("relay"), JSON.stringify({ ...JSON.parse(granted), token: "A".repeat(72) }));
  const staleAt = Date.now();
  const stale = await call(relay, "list_relays", {});
  check(stale.response === "error" && stale.code === "app_not_ready" && Date.now() - staleAt >= 14000,
        "a token the endpoint does not name ends as not ready: " + JSON.stringify(stale));
  fs.writeFileSync(accessFile("relay"), granted);
  await relay.close();

  const documents = await session("claude-document", baseEnvironment);
  const documentTools = (await documents.listTools()).tools.map((tool) => tool.name);
  check(documentTools.length === 10 && documentTools[0] === "list_documents", "the document profile lists its ten tools");
  const listed = await call(documents, "list_documents", { type: "all" });
  check(listed.response === "completed" && listed.documents.some((d) => d.document_id === created.relay.relay_id),
        "list_documents lists the relay note");
  const status = await call(documents, "get_reading_status", {});
  check(status.response === "completed" && status.status === "idle", "nothing is being read");
  const voices = await call(documents, "get_reading_voices", {});
  check(voices.response === "completed" && voices.voices.some((v) => v.builtin), "the built-in voice is listed");
  const bad = await documents.callTool({ name: "list_documents", arguments: { limit: 500 } }).catch((error) => error);
  check(bad instanceof Error, "bad arguments are refused");
  await documents.close();

  const firstApps = ownAppPids();
  check(firstApps.length === 1, "one app ran: " + firstApps.join(" "));
  check(await quitApps(), "the app quits");

  // 2. Cold start: no test switch, the app not running; the tool server starts it.
  const cold = await session("claude-document", baseEnvironment);
  await cold.listTools();
  const started = Date.now();
  const first = await call(cold, "list_documents", { type: "all" }, 60000);
  const seconds = (Date.now() - started) / 1000;
  console.log(`cold start: the first list_documents answered after ${seconds.toFixed(1)} s`);
  check(first.response === "completed" && first.documents.some((d) => d.document_id === created.relay.relay_id),
        "the first list_documents of a cold start lists the vault's files: " + JSON.stringify(first).slice(0, 300));
  check(seconds <= 30, "the cold start answers within 30 s");
  const coldApps = ownAppPids();
  check(coldApps.length === 1 && !firstApps.includes(coldApps[0]), "the tool server started the app anew: " + coldApps.join(" "));
  shot("client-cold-start");
  await cold.close();
  check(await quitApps(), "the started app quits");

  // 3. An app that cannot start: the error comes at once.
  const broken = await session("claude-document", { ...baseEnvironment, TESSARIL_MCP_APP_EXECUTABLE: "/bin/false" },
                               testingToolServerPath);
  await broken.listTools();
  const refusedAt = Date.now();
  const refused = await call(broken, "list_documents", {});
  check(refused.response === "error" && refused.code === "launch_failed" && Date.now() - refusedAt < 10000,
        "an app that cannot start gives launch_failed at once");
  await broken.close();
} catch (error) {
  failed = true;
  console.error("FAIL: " + (error?.stack ?? error));
} finally {
  await quitApps();
  for (const app of apps) { try { app.kill("SIGKILL"); } catch { } }
  if (failed) {
    for (const log of ["app-1.log"]) {
      try { console.error(`--- ${log}\n` + fs.readFileSync(path.join(home, log), "utf8").slice(-4000)); } catch { }
    }
  }
  fs.rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
