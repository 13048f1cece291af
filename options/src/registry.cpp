#include "options/registry.hpp"

#include <utility>

#include "terminate.hpp"
#include "utf8.hpp"

namespace options {
namespace {

// Built on first use and never destroyed: registrations may come from the static
// initialisation of any file, and the entries must outlive every static that
// refers to them.
std::deque<opt>& Registry() {
  static auto& registry = *new std::deque<opt>;
  return registry;
}

std::deque<std::string>& Cells() {
  static auto& cells = *new std::deque<std::string>;
  return cells;
}

[[noreturn]] void Fatal(const std::string& message) {
  detail::Write(message + "\n");
  detail::Terminate(2);
}

}  // namespace

const std::deque<opt>& opts() { return Registry(); }

void addOpt(opt o) {
  std::vector<std::string> long_names;
  for (const std::string& n : o.names) {
    // Lengths count characters: "-é" is a short name like "-c".
    const std::vector<std::string_view> chars = detail::Characters(n);
    if (chars.size() < 2) Fatal("Invalid very short flag: " + n);
    if (n[0] != '-') Fatal("Invalid flag, doesn't start with '-':" + n);
    if (chars.size() == 2) {
      o.shortnames += chars[1];
    } else if (n[1] != '-') {
      Fatal("Invalid long flag, doesn't start with '--':" + n);
    } else {
      long_names.push_back(n);
    }
  }
  o.names = std::move(long_names);
  Registry().push_back(std::move(o));
}

void ReqArg(std::vector<std::string> names, std::string argname, std::string help,
            std::function<Error(const std::string&)> process) {
  opt o;
  o.names = std::move(names);
  o.help = std::move(help);
  o.needsArg = true;
  o.allowsArg = std::make_shared<const std::string>(std::move(argname));
  o.process = std::move(process);
  addOpt(std::move(o));
}

std::string& StringWithLabel(std::vector<std::string> names, std::string def, std::string label,
                             std::string help) {
  std::string& cell = Cells().emplace_back(std::move(def));
  ReqArg(std::move(names), std::move(label), std::move(help),
         [&cell](const std::string& value) -> Error {
           cell = value;
           return std::nullopt;
         });
  return cell;
}

std::string& String(std::vector<std::string> names, std::string def, std::string help) {
  std::string label = def;
  return StringWithLabel(std::move(names), std::move(def), std::move(label), std::move(help));
}

void VisitAllNames(const std::function<void(const std::string&)>& f) {
  const auto& all = Registry();
  // By index: a visitor may register further options.
  for (size_t i = 0; i < all.size(); ++i) {
    for (const std::string& n : all[i].names) f(n);
  }
}

}  // namespace options
