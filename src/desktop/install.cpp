// Start at login: what both platforms share.
#include <cstdio>
#include <filesystem>

#include "desktop/desktop.hpp"
#include "platform/system/env.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace wendlo::desktop::install {
namespace {

// Builds the command that starts the program at login and reports the result of registering or
// removing it. doInstall passes the program's path through Install, which makes both paths
// absolute, since a login start has its own working directory; the platform's installOS then
// stores them, calling back to runValue or desktopEntry for the text. doUninstall goes straight to
// the platform's Uninstall. Both return 0 or 1, with failures logged.
std::string absolute(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(std::filesystem::path(p), ec);
  if (ec) return p;
  return a.make_preferred().string();
}

}  // namespace

// Defined once per platform: a registry value on Windows, an autostart file elsewhere.
Result<> installOS(const std::string& exe, const std::string& config, const std::string& extra);

std::string autostartArgs(bool windowed) {
  return windowed ? "-background" : "";
}

Result<> Install(const std::string& exePath, const std::string& configPath,
                 const std::string& extraArgs) {
  return installOS(absolute(exePath), absolute(configPath), extraArgs);
}

int doInstall(const std::string& configPath, bool windowed, std::FILE* out) {
  std::string exe = platform::exePath().value_or("");
  std::fprintf(out, "wendlod auto-start registration\n  %s\n  binary: %s\n  config: %s\n\n",
               Info().c_str(), exe.c_str(), configPath.c_str());
  // Flushed first, so these details are out even if the registration fails or stalls.
  std::fflush(out);
  if (auto r = Install(exe, configPath, autostartArgs(windowed)); !r) {
    log::printf("wendlod install: {}", r.error());
    return 1;
  }
  std::fputs("done — wendlod will start at login.\nremove with: wendlod uninstall\n", out);
  std::fflush(out);
  return 0;
}

int doUninstall(std::FILE* out) {
  if (auto r = Uninstall(); !r) {
    log::printf("wendlod uninstall: {}", r.error());
    return 1;
  }
  std::fputs("auto-start removed.\n", out);
  std::fflush(out);
  return 0;
}

namespace detail {

std::string runValue(std::string_view exe, std::string_view config, std::string_view extra) {
  // The subcommand goes first: the command line takes no subcommand after its flags.
  return fmt::format(R"("{}" run -config "{}" {})", exe, config, extra);
}

std::optional<std::string> migrateRunValue(std::string_view v) {
  // `"exe" -config "config" run extra`, as earlier versions wrote it. Windows paths hold no '"'.
  if (v.size() < 2 || v[0] != '"') return std::nullopt;
  auto exeEnd = v.find('"', 1);
  if (exeEnd == std::string_view::npos) return std::nullopt;
  std::string_view exe = v.substr(1, exeEnd - 1);
  std::string_view rest = v.substr(exeEnd + 1);
  constexpr std::string_view kConfig = " -config \"";
  if (!rest.starts_with(kConfig)) return std::nullopt;
  rest.remove_prefix(kConfig.size());
  auto cfgEnd = rest.find('"');
  if (cfgEnd == std::string_view::npos) return std::nullopt;
  std::string_view config = rest.substr(0, cfgEnd);
  rest.remove_prefix(cfgEnd + 1);
  constexpr std::string_view kRun = " run";
  if (!rest.starts_with(kRun)) return std::nullopt;
  rest.remove_prefix(kRun.size());
  if (!rest.empty() && rest[0] != ' ') return std::nullopt;  // "runner" is not the subcommand
  return runValue(exe, config, trimSpace(rest));
}

namespace {

// One argument of an Exec line: always quoted, with the four characters that keep a meaning
// inside quotes escaped, and "%" doubled so that it is not taken for a field code.
void appendExecArg(std::string& out, std::string_view arg) {
  out += '"';
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
}

// A value in a desktop entry: backslashes and control characters escaped.
std::string escapeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The Exec value: the program, the subcommand, then its flags.
std::string execValue(std::string_view exe, std::string_view config, std::string_view extra) {
  std::string exec;
  appendExecArg(exec, exe);
  exec += " run -config ";
  appendExecArg(exec, config);
  if (!extra.empty()) {
    exec += ' ';
    exec += extra;
  }
  return escapeValue(exec);
}

// A value's escapes undone: \s, \n, \t, \r and \\.
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += v[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> splitExec(std::string_view value) {
  const std::string exec = unescapeValue(value);
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if ((c == '\\' && i + 1 < exec.size() &&
                  std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) ||
                 (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%')) {
        cur += exec[++i];  // an escaped character, or "%%" for a percent sign
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ') {
      if (inArg) args.push_back(std::move(cur));
      cur.clear();
      inArg = false;
      continue;
    }
    inArg = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%' && i + 1 < exec.size()) {
      // "%%" is a percent sign; the field codes (%f, %u, ...) stand for nothing at login.
      if (exec[++i] == '%') cur += '%';
    } else {
      cur += c;
    }
  }
  if (quoted) return std::nullopt;
  if (inArg) args.push_back(std::move(cur));
  return args;
}

std::optional<std::string> migrateDesktopEntry(std::string_view text) {
  std::string out;
  bool changed = false;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (!changed && line.starts_with("Exec=")) {
      auto args = splitExec(line.substr(5));
      if (args && args->size() >= 4 && (*args)[1] == "-config" && (*args)[3] == "run") {
        std::string extra;
        for (std::size_t i = 4; i < args->size(); ++i) {
          if (!extra.empty()) extra += ' ';
          extra += (*args)[i];
        }
        out += "Exec=" + execValue((*args)[0], (*args)[2], extra);
        changed = true;
      } else {
        out += line;
      }
    } else {
      out += line;
    }
    if (end != std::string_view::npos) out += '\n';
  }
  if (!changed) return std::nullopt;
  return out;
}

std::string desktopEntry(std::string_view exe, std::string_view config, std::string_view extra) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=wendlod\n"
         "Comment=Publishes a folder of this computer as a website\n"
         "Exec=" +
         execValue(exe, config, extra) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace detail

}  // namespace wendlo::desktop::install
