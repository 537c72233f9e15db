#!/usr/bin/env node
// An MCP client made with the official TypeScript SDK, driven one step at a time by the end-to-end tests.
//
//   node client.mjs --config FILE [--server NAME] [--name CLIENT]   stdio: the configuration the Connect pane copies
//   node client.mjs --url URL [--origin ORIGIN] [--name CLIENT]      Streamable HTTP
//
// Steps arrive as JSON lines on standard input and run as they arrive (after "connect"), so that a test can start a call that waits for
// the person (a pairing, a grant) and answer the host while it waits. Every step gets exactly one JSON line on
// standard output, carrying the step's "id":
//
//   {"id":1,"op":"connect"}                                -> {"id":1,"ok":true,"server":{…},"capabilities":{…},"protocolVersion":…}
//   {"id":2,"op":"listTools"}                              -> {"id":2,"ok":true,"result":{"tools":[…]}}
//   {"id":3,"op":"call","name":"list_windows","arguments":{},"timeoutMs":120000}
//                                                          -> {"id":3,"ok":true,"result":{content,structuredContent,isError}}
//   {"id":4,"op":"ping"}                                   -> {"id":4,"ok":true,"result":{}}
//   {"id":5,"op":"close"}                                  -> {"id":5,"ok":true}, then the script ends
//
// A step the SDK rejects (a JSON-RPC error, a transport failure, a timeout) answers {"id","ok":false,"error":{"code",
// "message"}}. The script ends when its input ends, after every running step has answered.

import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

function usage(message) {
    process.stderr.write(`client.mjs: ${message}\n` +
        "usage: client.mjs (--config FILE [--server NAME] | --url URL [--origin ORIGIN]) [--name CLIENT]\n");
    process.exit(2);
}

function parseArguments(argv) {
    const options = { name: "Tessary test client", server: "tessary" };
    for (let i = 0; i < argv.length; i++) {
        const option = argv[i];
        const value = argv[i + 1];
        if (!["--config", "--server", "--url", "--origin", "--name"].includes(option))
            usage(`unknown argument "${option}"`);
        if (value === undefined)
            usage(`${option} needs a value`);
        options[option.slice(2)] = value;
        i++;
    }
    if (!options.config === !options.url)
        usage("give either --config or --url");
    return options;
}

// The transport a real MCP client builds from what it was given: the "mcpServers" entry of a copied configuration
// (command, args and, when present, env), or a URL.
function makeTransport(options) {
    if (options.url) {
        const requestInit = options.origin ? { headers: { Origin: options.origin } } : undefined;
        return new StreamableHTTPClientTransport(new URL(options.url), { requestInit });
    }
    let configuration;
    try {
        configuration = JSON.parse(readFileSync(options.config, "utf8"));
    } catch (error) {
        usage(`cannot read the configuration ${options.config}: ${error.message}`);
    }
    const server = configuration?.mcpServers?.[options.server];
    if (!server || typeof server.command !== "string")
        usage(`the configuration has no command for the server "${options.server}"`);
    // Like the desktop clients, the server gets the SDK's small default environment (HOME, PATH, USER, …) unless the
    // configuration names one; its standard error is passed through so that a test's log shows it.
    return new StdioClientTransport({
        command: server.command,
        args: server.args ?? [],
        env: server.env,
        stderr: "inherit",
    });
}

function failure(error) {
    return {
        code: error?.code ?? null,
        message: String(error?.message ?? error),
    };
}

const options = parseArguments(process.argv.slice(2));
const client = new Client({ name: options.name, version: "1.0.0" }, { capabilities: {} });
const transport = makeTransport(options);

function answer(line) {
    process.stdout.write(JSON.stringify(line) + "\n");
}

async function run(step) {
    const requestOptions = step.timeoutMs ? { timeout: step.timeoutMs } : undefined;
    switch (step.op) {
    case "connect":
        await client.connect(transport, requestOptions);
        return {
            server: client.getServerVersion() ?? null,
            capabilities: client.getServerCapabilities() ?? null,
            protocolVersion: transport.protocolVersion ?? null,
            instructions: client.getInstructions() ?? null,
        };
    case "listTools":
        return { result: await client.listTools(undefined, requestOptions) };
    case "call":
        return { result: await client.callTool({ name: step.name, arguments: step.arguments ?? {} }, undefined,
                                               requestOptions) };
    case "ping":
        return { result: await client.ping(requestOptions) };
    case "close":
        await client.close();
        return {};
    default:
        throw new Error(`unknown step "${step.op}"`);
    }
}

// Steps otherwise run side by side, but none starts before the connection it needs is made.
let connected = Promise.resolve();
const running = new Set();
const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", (text) => {
    if (!text.trim())
        return;
    let step;
    try {
        step = JSON.parse(text);
    } catch (error) {
        answer({ id: null, ok: false, error: { code: null, message: `not a JSON step: ${error.message}` } });
        return;
    }
    const work = (step.op === "connect" ? (connected = run(step)) : connected.catch(() => {}).then(() => run(step)))
        .then((result) => answer({ id: step.id ?? null, ok: true, ...result }))
        .catch((error) => answer({ id: step.id ?? null, ok: false, error: failure(error) }))
        .finally(() => {
            running.delete(work);
            if (step.op === "close")
                process.exit(0);
        });
    running.add(work);
});
input.on("close", async () => {
    await Promise.allSettled([...running]);
    await client.close().catch(() => {});
    process.exit(0);
});
