#!/usr/bin/env python3
"""The official Python MCP SDK (the `mcp` package pinned in python-sdk-requirements.txt) drives tessaril-mcp
(its test build, told to start no app) over stdio against the app's real assistant endpoints and tool dispatcher over a real vault
(tessaril_tool_endpoint_host), in temporary XDG folders.

  python_sdk_session.py ENDPOINT_HOST TOOL_SERVER

Checks what a client of the published schemas meets: lengths counted in characters as "maxLength" says, and
requests the tool server cannot read (over 1 MiB, not UTF-8) failed at once with their own id instead of by
the client's time-out. The environment passes on whole (proxy, CA and HF_HUB_* variables included); only
the XDG folders, HOME and LANG are replaced.
"""

import os
import shutil
import subprocess
import sys
import tempfile

import anyio
from mcp import ClientSession, MCPError, StdioServerParameters
from mcp.client.stdio import stdio_client

# As long as the SDK's own default request time-out: an error that names the request ends the call long
# before; a reply without its id would end it only here, with the SDK's time-out code instead.
REQUEST_TIMEOUT_SECONDS = 20.0

passes = []
failures = []


def check(condition, message):
    print(("ok: " if condition else "FAIL: ") + message, flush=True)
    (passes if condition else failures).append(message)


async def refusal(call):
    """The MCPError a call ends with, or None when it succeeds."""
    try:
        await call
    except MCPError as error:
        return error.error
    return None


async def call(session, name, arguments):
    """The tool result's structured content; a protocol error as {"response": "error", "code": …}."""
    try:
        return (await session.call_tool(name, arguments)).structured_content or {}
    except MCPError as error:
        return {"response": "error", "code": error.error.code, "message": error.error.message}


async def relay_session(tool_server, environment):
    parameters = StdioServerParameters(command=tool_server, args=["--client=claude-relay"], env=environment)
    async with stdio_client(parameters) as (read, write):
        async with ClientSession(read, write, read_timeout_seconds=REQUEST_TIMEOUT_SECONDS) as session:
            await session.initialize()
            tools = {tool.name: tool for tool in (await session.list_tools()).tools}
            create_schema = tools["create_relay"].input_schema["properties"]
            check(create_schema["name"]["maxLength"] == 120 and create_schema["goal"]["maxLength"] == 8192,
                  "tools/list publishes name maxLength 120 and goal maxLength 8192")

            # 100 Chinese characters (300 bytes) and a 2,731-character goal (8,193 bytes) are within the
            # published lengths, which count characters.
            name, goal = "中" * 100, "目" * 2731
            created = await call(session, "create_relay", {"request_id": "py-1", "name": name, "goal": goal})
            check(created.get("response") == "completed", "a 100-character Chinese name and a 2,731-character goal "
                  "are accepted: " + str(created.get("code", "")) + " " + str(created.get("message", "")))
            relay = created.get("relay", {})
            read = await call(session, "read_relay", {"relay_id": relay.get("relay_id", "")})
            check(read.get("relay", {}).get("name") == name and read.get("relay", {}).get("goal") == goal,
                  "the relay reads back with its whole name and goal")
            widest = await call(session, "create_relay", {"request_id": "py-2", "name": "名" * 120, "goal": "g"})
            check(widest.get("response") == "completed", "a name of exactly 120 characters is accepted")
            over = await refusal(session.call_tool("create_relay", {"request_id": "py-3", "name": "名" * 121, "goal": "g"}))
            check(over is not None and over.code == -32602, "a name of 121 characters is refused by the schema: "
                  + repr(over))

            # Over 1 MiB: refused with the request's own id, so the SDK ends this call with that error.
            huge = await refusal(session.call_tool("list_relays", {"query": "q" * (1 << 20)}))
            check(huge is not None and huge.code == -32600 and huge.message == "Message exceeds 1 MiB",
                  "a request over 1 MiB fails with the tool server's error, not the client's time-out: " + repr(huge))
            listed = await call(session, "list_relays", {})
            check(listed.get("response") == "completed", "the session goes on after the over-long request")


async def latin1_session(tool_server, environment):
    # A client set to Latin-1 sends "é" as the single byte 0xE9: the line is not UTF-8.
    parameters = StdioServerParameters(command=tool_server, args=["--client=claude-relay"], env=environment,
                                       encoding="latin-1", encoding_error_handler="replace")
    async with stdio_client(parameters) as (read, write):
        async with ClientSession(read, write, read_timeout_seconds=REQUEST_TIMEOUT_SECONDS) as session:
            await session.initialize()
            invalid = await refusal(session.call_tool("list_relays", {"query": "café"}))
            check(invalid is not None and invalid.code == -32700 and invalid.message == "Invalid JSON",
                  "a request that is not UTF-8 fails with the tool server's error, not the client's time-out: "
                  + repr(invalid))
            listed = await call(session, "list_relays", {"query": "cafe"})
            check(listed.get("response") == "completed", "the session goes on after the undecodable request")


async def documents_session(tool_server, environment):
    parameters = StdioServerParameters(command=tool_server, args=["--client=claude-document"], env=environment)
    async with stdio_client(parameters) as (read, write):
        async with ClientSession(read, write, read_timeout_seconds=REQUEST_TIMEOUT_SECONDS) as session:
            await session.initialize()
            names = [tool.name for tool in (await session.list_tools()).tools]
            check(names[:2] == ["list_documents", "open_document"] and "create_relay" not in names,
                  "the documents profile lists its own tools")
            listed = await call(session, "list_documents", {"query": "文" * 2048})
            check(listed.get("response") == "completed", "a 2,048-character query is accepted")


def main():
    host_path, tool_server = sys.argv[1:3]
    home = tempfile.mkdtemp(prefix="tessaril-python-sdk.")
    host = None
    try:
        environment = dict(os.environ)
        for folder in ("data", "config", "cache", "runtime"):
            os.mkdir(os.path.join(home, folder), 0o700)
        environment.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            "LANG": "en_US.UTF-8",
            # Nothing to start when no endpoint answers: the host is the app here.
            "TESSARIL_MCP_APP_EXECUTABLE": os.path.join(home, "no-app"),
        })
        host = subprocess.Popen([host_path, tool_server, os.path.join(home, "vault")], env=environment,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = host.stdout.readline().strip()
        check(ready == "ready", "the endpoint host listens")
        if ready == "ready":
            for session in (relay_session, latin1_session, documents_session):
                try:
                    anyio.run(session, tool_server, environment)
                except Exception as error:  # a call that raised where a result was expected
                    check(False, f"{session.__name__} ended early: {error!r}")
    finally:
        if host is not None:
            host.stdin.close()
            check(host.wait(timeout=60) == 0, "the endpoint host stops cleanly")
        shutil.rmtree(home, ignore_errors=True)
    print(f"{len(passes)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
