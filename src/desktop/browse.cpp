// The folder dialog's script, shared so that it can be checked on every platform.
#include "desktop/desktop.hpp"

namespace wendlo::desktop::browse::detail {
namespace {

// Every character PowerShell takes for the quote of a single-quoted string is doubled: the
// apostrophe and the four typographic single quotes (U+2018..U+201B, E2 80 98..9B in UTF-8).
std::string singleQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80) {
      unsigned char third = static_cast<unsigned char>(s[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        std::string_view q = s.substr(i, 3);
        out += q;
        out += q;
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string script(std::string_view startDir) {
  std::string s =
      "Add-Type -AssemblyName System.Windows.Forms;"
      "$d = New-Object System.Windows.Forms.FolderBrowserDialog;"
      "$d.ShowNewFolderButton = $true;"
      "$d.Description = 'Choose the folder Wendlo should serve';";
  if (!startDir.empty()) {
    s += "$d.SelectedPath = '";
    s += singleQuoted(startDir);
    s += "';";
  }
  s += "$o = New-Object System.Windows.Forms.Form;"
       "$o.Text = 'Wendlo - choose folder'; $o.TopMost = $true;"
       "$o.FormBorderStyle = 'FixedToolWindow'; $o.StartPosition = 'CenterScreen';"
       "$o.Width = 320; $o.Height = 90; $o.ShowInTaskbar = $true; $o.Show();"
       // The path is written as UTF-8 (without a byte-order mark) whatever the console's code
       // page, so folders with any name come back intact.
       "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false;"
       "if ($d.ShowDialog($o) -eq 'OK') { [Console]::Out.Write($d.SelectedPath) }";
  return s;
}

}  // namespace wendlo::desktop::browse::detail
