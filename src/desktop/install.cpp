// Start at login: what both platforms share.
#include <cstdio>
#include <filesystem>

#include "desktop/desktop.hpp"
#include "platform/env.hpp"
#include "util/log.hpp"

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

// Quotes keep a path with spaces as one argument: C:\My App\w.exe, C:\c.json and -background give
// "C:\My App\w.exe" -config "C:\c.json" run -background.
std::string runValue(std::string_view exe, std::string_view config, std::string_view extra) {
  return fmt::format("\"{}\" -config \"{}\" run {}", exe, config, extra);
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

}  // namespace

// Two layers of escaping, in this order, because a reader undoes the entry's escapes before it
// splits the command. The path /a$b is first quoted as "/a\$b", and escapeValue then makes it
// "/a\\$b". The extra text goes in unquoted, so it may hold several arguments.
std::string desktopEntry(std::string_view exe, std::string_view config, std::string_view extra) {
  std::string exec;
  appendExecArg(exec, exe);
  exec += " -config ";
  appendExecArg(exec, config);
  exec += " run";
  if (!extra.empty()) {
    exec += ' ';
    exec += extra;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=wendlod\n"
         "Comment=Publishes a folder of this computer as a website\n"
         "Exec=" +
         escapeValue(exec) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace detail

}  // namespace wendlo::desktop::install
