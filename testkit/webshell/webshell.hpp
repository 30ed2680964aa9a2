#pragma once
// testkit WebShell: a second shell for the same built-in pages, so tests can drive the
// real pages and the real core in a browser. It serves the asset table over HTTP on
// 127.0.0.1 and a free port, and carries everything the desktop shell carries over one
// WebSocket per page ("/__ws?window=<label>"):
//   page -> shell  text   {"t":"call","id":N,"cmd":"name","args":{...}}
//                  binary u32 LE n | n bytes of {"t":"raw","id":N,"cmd":"name","headers":{...}} | body
//   shell -> page  text   {"t":"reply","id":N,"ok":true|false,"v":<value>} (a failure adds
//                         "k":"<kind>", the word the page decides on beside the text)
//                  text   {"t":"event","name":"state","payload":<value>}
//                  binary u32 LE channel id | message bytes
// Every call passes the same grants as in the desktop shell (by the label the page's
// WebSocket names); a socket opened from any other origin is granted nothing.
//
// Thread-safe: the shell's own thread serves connections and runs synchronous commands;
// emit(), replies and channel messages may come from any thread. Destroying the shell
// closes every connection; replies still pending go nowhere.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "support/shell/assets.hpp"
#include "support/shell/call.hpp"
#include "support/shell/grants.hpp"

namespace testkit {

class WebShell final : public shell::AppHandle {
 public:
  struct Options {
    const shell::AssetTable* assets;  // outlive the shell
    std::string policy;
    const shell::Grants* grants;
    shell::CommandHandler handler;
  };
  static std::expected<std::unique_ptr<WebShell>, std::string> start(Options options);
  ~WebShell() override;
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>/<page>?window=<label>"
  std::string url(std::string_view page, std::string_view window) const;
  // Pages connected now.
  size_t pages() const;

  void emit(std::string_view name, std::string_view payload_json) override;
  void run_on_main(std::function<void()> work) override;

 private:
  struct Impl;
  explicit WebShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;  // shared with replies that outlive their call
};

}  // namespace testkit
