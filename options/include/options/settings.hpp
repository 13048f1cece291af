// Process-wide settings of the option library, read at the moment output is made.
//
// Each setting is a global handle over storage built on first use, so a program may
// read or assign it at any time, static initialisation included, from any file:
//
//   options::Summary = "records temperatures";
//   options::Vars["$DB"] = "heatrec";
//   options::Usage = [] { return std::string("usage: ...\n"); };
//   const std::string& s = *options::Summary;       // or Summary.get()
//   for (const auto& a : *options::Args) ...
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace options {

// A handle to one setting's storage; assignment writes the setting itself.
template <typename T>
class Setting {
 public:
  using Cell = T& (*)();
  constexpr explicit Setting(Cell cell) : cell_(cell) {}
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting& other) {
    get() = other.get();
    return *this;
  }
  Setting& operator=(T value) {
    get() = std::move(value);
    return *this;
  }

  T& get() const { return cell_(); }
  operator T&() const { return get(); }
  T& operator*() const { return get(); }
  T* operator->() const { return &get(); }

  // Calls a callback setting: options::Usage(). A program that emptied one
  // gets "" here; the units showing the text put the default in its place
  // (UsageText and the like).
  std::string operator()() const requires std::invocable<T&> {
    const T& f = get();
    return f ? f() : std::string();
  }
  template <typename K>
  decltype(auto) operator[](K&& key) const {
    return get()[std::forward<K>(key)];
  }

 private:
  Cell cell_;
};

using TextFunc = std::function<std::string()>;

namespace detail {
TextFunc& UsageCell();
TextFunc& HelpCell();
TextFunc& SynopsisCell();
TextFunc& DescriptionCell();
std::string& SummaryCell();
std::string& VersionCell();
std::string& SuiteCell();
std::string& AuthorCell();
std::map<std::string, std::string>& VarsCell();
std::vector<std::string>& ArgsCell();
}  // namespace detail

// The text callbacks hold the default named beside each until a program
// replaces them; an emptied one also stands for its default where the text is shown.
// Text shown by --help and before the reports of bad options; DefaultUsage.
inline constinit Setting<TextFunc> Usage{&detail::UsageCell};
// The option table used by the default usage text; DefaultHelp.
inline constinit Setting<TextFunc> Help{&detail::HelpCell};
// The manual page's SYNOPSIS text; DefaultSynopsis.
inline constinit Setting<TextFunc> Synopsis{&detail::SynopsisCell};
// The manual page's DESCRIPTION text; DefaultDescription.
inline constinit Setting<TextFunc> Description{&detail::DescriptionCell};
// One-line summary: usage text and manual page NAME line. Empty by default.
inline constinit Setting<std::string> Summary{&detail::SummaryCell};
// Manual page title line. Empty by default.
inline constinit Setting<std::string> Version{&detail::VersionCell};
inline constinit Setting<std::string> Suite{&detail::SuiteCell};
// Manual page AUTHOR section, left out while empty.
inline constinit Setting<std::string> Author{&detail::AuthorCell};
// Replacements applied to help texts by Expand. Empty by default.
inline constinit Setting<std::map<std::string, std::string>> Vars{&detail::VarsCell};
// Arguments after "--" that are neither options nor their values, the "--" itself
// first; filled by Parse.
inline constinit Setting<std::vector<std::string>> Args{&detail::ArgsCell};

// `x` with every key of Vars replaced by its value, one entry after the other (in
// the map's key order), each entry's occurrences taken left to right without
// overlap. An empty key matches before and after every character.
std::string Expand(const std::string& x);

}  // namespace options
