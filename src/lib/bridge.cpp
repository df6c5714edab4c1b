/*
 * Turns posted page messages into checked command invocations, encodes the replies and event
 * deliveries as text, and holds the script injected at document start. The injected script posts
 * {"cmd","args"} JSON on the handler channel. parse_message checks it against command_table, and
 * encode_reply builds the answer that the script's pending promise resolves or rejects with.
 * Events travel the other way, as a script from event_script that calls the delivery function the
 * injected script defined.
 */
#include "lib/bridge.hpp"

#include <algorithm>

#include "lib/dispatcher.hpp"
#include "webassets/assets.hpp"

namespace lib::bridge {
namespace {


// A JSON string literal that is also a safe JS string literal: every non-ASCII
// character is escaped, so U+2028/U+2029 and "</script>" cannot matter.
std::string js_string(std::string_view text) {
    return kit::json::Value(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::unexpected<std::string> malformed(std::string_view reason) {
    return std::unexpected("invalid bridge message: " + std::string(reason));
}

// The script returns early when it has already run or when the channel is missing, and then no
// global is defined. deliver iterates a snapshot of the listeners, so a handler may unlisten
// during delivery. One handler's exception does not stop the others. Both globals are non-writable
// and non-configurable.
constexpr std::string_view kUserScript = R"JS((() => {
  "use strict";
  if (window.__DESKWRIGHT__ !== undefined) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.deskwright;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  let nextId = 1;

  function invoke(command, args) {
    if (typeof command !== "string") return Promise.reject("invalid bridge message: command must be a string");
    let text;
    try {
      text = JSON.stringify({ cmd: command, args: args === undefined || args === null ? {} : args });
    } catch (err) {
      return Promise.reject("invalid bridge message: " + String(err));
    }
    return post(text).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function listen(event, handler) {
    if (typeof event !== "string" || typeof handler !== "function") throw new TypeError("listen(event, handler)");
    const id = nextId++;
    listeners.set(id, { event, handler });
    return id;
  }

  function unlisten(id) {
    listeners.delete(id);
  }

  function deliver(event, payloadText) {
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (_) {
      return;
    }
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (err) {
        console.error(err);
      }
    }
  }

  Object.defineProperty(window, "__DESKWRIGHT__", {
    value: Object.freeze({ invoke, listen, unlisten }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  Object.defineProperty(window, "__DESKWRIGHT_DELIVER__", {
    value: deliver,
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // The page marks its first real content painted; the shell times its start-up by it.
  const painted = window.webkit.messageHandlers.firstContent;
  if (painted && typeof PerformanceObserver === "function") {
    const marks = new PerformanceObserver((list) => {
      if (list.getEntriesByName("first-content").length === 0) return;
      marks.disconnect();
      painted.postMessage("");
    });
    marks.observe({ type: "mark" });
  }
})();
)JS";

}  // namespace

bool is_command(std::string_view name) {
    const auto& table = command_table();
    return std::any_of(table.begin(), table.end(), [&](const CommandSpec& c) { return c.name == name; });
}

// Checks run in this order: syntax, object, repeated top-level keys, cmd, known command, args. An
// unknown command is therefore reported even when args is malformed. Example: {"cmd":"set_theme"}
// yields args {}, while "args":[] fails.
std::expected<Invoke, std::string> parse_message(std::string_view text) {
    auto doc = kit::json::parse(text);
    if (!doc) return malformed(doc.error());
    if (!doc->value.is_object()) return malformed("expected an object");
    // The empty path checks the top level only. Repeats inside args are collected below rather
    // than refused.
    if (doc->duplicate_in("")) return malformed("repeated key");
    const auto* cmd = kit::json::member(doc->value, "cmd");
    if (!cmd || !cmd->is_string()) return malformed("cmd must be a string");
    Invoke out;
    out.command = cmd->get<std::string>();
    if (!is_command(out.command)) return std::unexpected("Command " + out.command + " not found");
    const auto* args = kit::json::member(doc->value, "args");
    if (!args || args->is_null()) {
        out.args = kit::json::Ordered::object();
    } else if (args->is_object()) {
        out.args = std::move(doc->value["args"]);
        out.repeated_keys = doc->duplicate_keys_under("/args");
    } else {
        return malformed("args must be an object");
    }
    return out;
}

std::string encode_reply(const std::expected<kit::json::Ordered, std::string>& result) {
    kit::json::Ordered answer = kit::json::Ordered::object();
    if (result) {
        answer["ok"] = true;
        answer["value"] = *result;
    } else {
        answer["ok"] = false;
        answer["error"] = result.error();
    }
    return kit::json::dump(answer);
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    // The leading test makes the script do nothing on a page where the delivery function was never
    // defined.
    std::string script = "window.__DESKWRIGHT_DELIVER__&&window.__DESKWRIGHT_DELIVER__(";
    script += js_string(event);
    script += ',';
    script += js_string(payload_json);
    script += ");";
    return script;
}

bool is_app_uri(std::string_view uri) {
    const std::string_view origin = webassets::kOrigin;
    // After the origin, only the end of the text, '/', '?' or '#' is accepted, so a longer host
    // that merely begins with the origin text is refused.
    if (!uri.starts_with(origin)) return false;
    const std::string_view rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string_view user_script() { return kUserScript; }

}  // namespace lib::bridge
