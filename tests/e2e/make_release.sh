#!/bin/sh
# Makes the release folder the installer tests publish, with scripts/release as a user would:
# version 0.9.8, stand-ins for a PHP runtime and the WebView2 loader, the manifest signed with
# release key A (also compiled into the release's programs), and the Windows programs, the installer
# and its uninstaller signed with a throw-away code-signing certificate made here. Then checks
# what was signed the way a user of the release would.
#
#   make_release.sh SCRIPTS_RELEASE OUT INPUTS KEYDIR
set -eu
release=$1 out=$2 inputs=$3 keys=$4
rm -rf "$out" "$inputs"
mkdir -p "$inputs/php/ext"
echo "PHP stand-in" >"$inputs/php/php.exe"
echo "extension" >"$inputs/php/ext/x.dll"
echo "loader stand-in" >"$inputs/WebView2Loader.dll"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Wendlo test code signing" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$inputs/codesign.key.pem" \
  -out "$inputs/codesign.pem" 2>/dev/null

"$release" --version 0.9.8 --out "$out" --php-dir "$inputs/php" \
  --webview2-loader "$inputs/WebView2Loader.dll" --sign-key "$keys/a/release-key.pem" \
  --codesign-cert "$inputs/codesign.pem" --codesign-key "$inputs/codesign.key.pem"

for f in windows-amd64.exe windows-amd64-cli.exe wendlo-setup-0.9.8.exe; do
  osslsigncode verify -CAfile "$inputs/codesign.pem" -in "$out/$f" >"$inputs/verify.txt" 2>&1 || {
    cat "$inputs/verify.txt"
    echo "make_release: $f carries no valid code signature" >&2
    exit 1
  }
  echo "make_release: $f: code signature verified"
done
base64 -d "$out/latest.json.sig" >"$inputs/latest.json.der"
openssl dgst -sha256 -verify "$keys/a/release-key.pub.pem" -signature "$inputs/latest.json.der" \
  "$out/latest.json"
