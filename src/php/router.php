<?php
// Router for PHP's built-in server, written by wendlod on every start of its PHP upstream.
//
// It refuses the same sensitive names as wendlod's own static file server (private keys,
// credentials, server configuration, version-control folders and, when WENDLO_EXT_BLOCK=1, dumps,
// logs and backups): the lists below are filled in from the program's tables, so both keep the same
// entries. A PHP script is only ever run, under a script name, and never sent as text: not through
// a link, not under another spelling of its name, not as a folder's index. The server is left to
// answer only with files it would run, or with the very file the request names once that file has
// passed the same checks; anything else runs the site's index.php as front controller when there
// is one.

// Lower-cases a name the way the program's own server does before matching it against the lists:
// every list entry is ASCII, so what counts is which characters become ASCII letters. Those are
// the ASCII capitals and two characters outside ASCII: U+0130 (capital I with dot, "i") and U+212A
// (Kelvin sign, "k"). Bytes that are not UTF-8 stay as they are. mb_strtolower would differ: it is
// an optional extension, it maps U+0130 to "i" plus a combining dot, and it rewrites bytes that are
// not UTF-8.
function wendlo_lower(string $s): string
{
    return strtolower(str_replace(["\u{130}", "\u{212A}"], ['i', 'k'], $s));
}

function wendlo_ends(string $s, array $list): bool
{
    foreach ($list as $x) {
        if (strlen($s) >= strlen($x) && substr_compare($s, $x, -strlen($x)) === 0) {
            return true;
        }
    }
    return false;
}

function wendlo_blocked(string $segment, bool $extended): bool
{
    static $names = [/*BLOCKED_NAMES*/, /*PRIVATE_NAMES*/];
    static $prefixes = [/*BLOCKED_PREFIXES*/, /*VARIANT_PREFIXES*/];
    static $suffixes = [/*BLOCKED_SUFFIXES*/, /*DUMP_SUFFIXES*/];
    static $swapSuffixes = [/*SWAP_SUFFIXES*/];
    static $extendedSuffixes = [/*EXTENDED_SUFFIXES*/];
    $s = wendlo_lower($segment);
    if (in_array($s, $names, true)) {
        return true;
    }
    foreach ($prefixes as $p) {
        if (strncmp($s, $p, strlen($p)) === 0) {
            return true;
        }
    }
    if (wendlo_ends($s, $suffixes)) {
        return true;
    }
    // A copy of a blocked file under a longer name: a backup, an editor's, a variant.
    foreach ($names as $n) {
        $next = substr($s, strlen($n), 1);
        if (strlen($s) > strlen($n) && strncmp($s, $n, strlen($n)) === 0 && ($next === '.' || $next === '~')) {
            return true;
        }
    }
    if (strlen($s) > 1 && $s[0] === '.' && wendlo_ends($s, $swapSuffixes)) {
        return true;
    }
    return $extended && wendlo_ends($s, $extendedSuffixes);
}

// Folders known by the folders they sit in (consecutive segments, matched anywhere in the path).
function wendlo_private_path(array $lowered): bool
{
    static $paths = [/*PRIVATE_PATHS*/];
    foreach ($paths as $entry) {
        $want = explode('/', $entry);
        $n = count($want);
        for ($i = 0; $i + $n <= count($lowered); $i++) {
            if (array_slice($lowered, $i, $n) === $want) {
                return true;
            }
        }
    }
    return false;
}

function wendlo_any_blocked(string $path, bool $extended): bool
{
    $lowered = [];
    foreach (explode('/', $path) as $segment) {
        if ($segment === '') {
            continue;
        }
        if (wendlo_blocked($segment, $extended)) {
            return true;
        }
        $lowered[] = wendlo_lower($segment);
    }
    return wendlo_private_path($lowered);
}

function wendlo_answer(int $status, string $text): bool
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    echo $text, "\n";
    return true;
}

function wendlo_forbidden(): bool
{
    return wendlo_answer(403, 'forbidden');
}

// A name PHP scripts are known by: such a file is run, never sent as text.
function wendlo_is_script(string $name): bool
{
    static $dynamic = [/*DYNAMIC_SUFFIXES*/];
    $s = wendlo_lower($name);
    foreach ($dynamic as $x) {
        if (strlen($s) >= strlen($x) && substr_compare($s, $x, -strlen($x)) === 0) {
            return true;
        }
    }
    return false;
}

// The built-in server runs a file as a script only when the name it was asked by has the
// extension "php" (in any case); anything else it sends as it is.
function wendlo_server_runs(string $name): bool
{
    $dot = strrpos($name, '.');
    return $dot !== false && strtolower(substr($name, $dot + 1)) === 'php';
}

// The path's segments with "." and ".." applied, as the server reads them.
function wendlo_segments(string $path): array
{
    $out = [];
    foreach (explode('/', $path) as $segment) {
        if ($segment === '' || $segment === '.') {
            continue;
        }
        if ($segment === '..') {
            array_pop($out);
            continue;
        }
        $out[] = $segment;
    }
    return $out;
}

// Windows reads a name with a trailing dot or blank as the name without it, and "name:stream" as a
// stream of the file: spellings that no link or page needs and that hide a file's real name.
function wendlo_other_spelling(array $segments): bool
{
    foreach ($segments as $segment) {
        if (strpos($segment, ':') !== false || rtrim($segment, '. ') !== $segment) {
            return true;
        }
    }
    return false;
}

// What the built-in server answers from when the router leaves a request to it: the longest
// leading part of the path that exists (the rest becomes path info), and for a folder its
// index.php or index.html. Returns [file, the path it is asked by, path info], or null when the
// server finds nothing (its own 404).
function wendlo_server_target(string $root, array $segments): ?array
{
    for ($n = count($segments); $n >= 0; $n--) {
        $vpath = '/' . implode('/', array_slice($segments, 0, $n));
        $file = $root . ($n > 0 ? $vpath : '');
        if (!file_exists($file)) {
            continue;
        }
        $info = $n < count($segments) ? '/' . implode('/', array_slice($segments, $n)) : '';
        if (is_dir($file)) {
            foreach (['index.php', 'index.html'] as $index) {
                if (is_file($file . '/' . $index)) {
                    return [$file . '/' . $index, rtrim($vpath, '/') . '/' . $index, $info];
                }
            }
            return null;
        }
        return [$file, $vpath, $info];
    }
    return null;
}

// What one scope of a folder's .htaccess says: 1 deny, 2 grant, 0 nothing. The two generations of
// rules are written side by side for either server; a deny in either holds.
function wendlo_scope_access(array $s): int
{
    $legacy = 0;
    if ($s['denyAll'] && $s['allowAll']) {
        $legacy = $s['allowFirst'] ? 1 : 2;
    } elseif ($s['denyAll']) {
        $legacy = 1;
    } elseif ($s['allowAll']) {
        $legacy = 2;
    }
    $modern = $s['requireDenied'] ? 1 : ($s['requireGranted'] ? 2 : 0);
    if ($legacy === 1 || $modern === 1) {
        return 1;
    }
    return ($legacy === 2 || $modern === 2) ? 2 : 0;
}

// The access rules of a folder's .htaccess, read as the program reads them: both branches of
// <IfModule> and the like, <Files> and <FilesMatch> blocks that deny or grant, the rest left out.
// Returns [folder access, [[pattern, is regex, access], ...]], or null without such a file.
function wendlo_rules(string $folder): ?array
{
    $file = $folder . '/.htaccess';
    if (!is_file($file)) {
        return null;
    }
    $text = @file_get_contents($file);
    if ($text === false) {
        return [1, []];  // unreadable rules may deny anything
    }
    $fresh = ['requireDenied' => false, 'requireGranted' => false, 'denyAll' => false,
              'allowAll' => false, 'allowFirst' => false];
    $folderScope = $fresh;
    $filesScope = null;
    $current = null;
    $open = [];
    $files = [];
    $joined = '';
    foreach (explode("\n", $text) as $raw) {
        $line = trim($raw);
        if ($line !== '' && substr($line, -1) === '\\') {
            $joined .= substr($line, 0, -1) . ' ';
            continue;
        }
        $line = trim($joined . $line);
        $joined = '';
        if ($line === '' || $line[0] === '#') {
            continue;
        }
        $skipping = false;
        foreach ($open as $c) {
            if ($c !== '' && $c !== 'files') {
                $skipping = true;
            }
        }
        if (strncmp($line, '</', 2) === 0) {
            if (!$open) {
                continue;
            }
            if (end($open) === 'files' && $filesScope !== null) {
                $a = wendlo_scope_access($filesScope);
                if ($a !== 0) {
                    $files[] = [$current[0], $current[1], $a];
                }
                $filesScope = null;
            }
            array_pop($open);
            continue;
        }
        if ($line[0] === '<') {
            $inner = substr($line, 1);
            $gt = strrpos($inner, '>');
            if ($gt !== false) {
                $inner = substr($inner, 0, $gt);
            }
            $w = str_getcsv(trim(preg_replace('/\s+/', ' ', $inner)), ' ', '"', '');
            $name = strtolower($w[0] ?? '');
            if ($skipping) {
                $open[] = $name === '' ? '?' : $name;
                continue;
            }
            if ($name === 'ifmodule' || $name === 'ifversion' || $name === 'ifdefine') {
                $open[] = '';
                continue;
            }
            if (($name === 'files' || $name === 'filesmatch') && $filesScope === null && count($w) >= 2) {
                $regex = $name === 'filesmatch' || (count($w) >= 3 && $w[1] === '~');
                $pat = ($name === 'files' && $w[1] === '~') ? ($w[2] ?? '') : $w[1];
                if ($regex && @preg_match('~' . str_replace('~', '\~', $pat) . '~', '') === false) {
                    $open[] = 'bad-files';
                    continue;
                }
                $current = [$pat, $regex];
                $filesScope = $fresh;
                $open[] = 'files';
                continue;
            }
            $open[] = $name === '' ? '?' : $name;
            continue;
        }
        if ($skipping) {
            continue;
        }
        $w = preg_split('/[ \t]+/', $line);
        $d = strtolower($w[0]);
        $args = implode(' ', array_map('strtolower', array_slice($w, 1)));
        $first = strtolower($w[1] ?? '');
        if ($filesScope !== null) {
            $s = &$filesScope;
        } else {
            $s = &$folderScope;
        }
        if ($d === 'require') {
            if ($args === 'all denied') {
                $s['requireDenied'] = true;
            } elseif ($args === 'all granted') {
                $s['requireGranted'] = true;
            } elseif (in_array($first, ['local', 'ip', 'host', 'valid-user', 'user', 'group'], true)) {
                $s['requireDenied'] = true;
            }
        } elseif ($d === 'order') {
            $o = str_replace(' ', '', $args);
            if ($o === 'allow,deny') {
                $s['allowFirst'] = true;
            } elseif ($o === 'deny,allow') {
                $s['allowFirst'] = false;
            }
        } elseif ($d === 'deny' && $args === 'from all') {
            $s['denyAll'] = true;
        } elseif ($d === 'allow' && $args === 'from all') {
            $s['allowAll'] = true;
        }
        unset($s);
    }
    return [wendlo_scope_access($folderScope), $files];
}

// Whether the rules of the folders from the root down to `real` deny it.
function wendlo_rules_deny(string $root, string $real): bool
{
    $below = array_values(array_filter(explode('/', substr($real, strlen($root))), 'strlen'));
    $isDir = is_dir($real);
    $name = $below ? end($below) : '';
    $chain = [$root];
    $folder = $root;
    $n = count($below) - ($isDir ? 0 : 1);
    for ($i = 0; $i < $n; $i++) {
        $folder .= '/' . $below[$i];
        $chain[] = $folder;
    }
    $windows = PHP_OS_FAMILY === 'Windows';
    $access = 0;
    $files = [];
    foreach ($chain as $f) {
        $r = wendlo_rules($f);
        if ($r === null) {
            continue;
        }
        if ($r[0] !== 0) {
            $access = $r[0];
        }
        $files = array_merge($files, $r[1]);
    }
    if ($name !== '') {
        $n = $windows ? wendlo_lower($name) : $name;
        foreach ($files as [$pat, $regex, $a]) {
            $hit = $regex ? preg_match('~' . str_replace('~', '\~', $pat) . '~' . ($windows ? 'i' : ''), $n) === 1
                          : fnmatch($windows ? wendlo_lower($pat) : $pat, $n);
            if ($hit) {
                $access = $a;
            }
        }
    }
    return $access === 1;
}

// Whether `real` (resolved, "/" separators) is the root or lies below it, with no sensitive name
// on the way.
function wendlo_inside(string $root, string $real, bool $extended): bool
{
    if ($real !== $root && strncmp($real, $root . '/', strlen($root) + 1) !== 0) {
        return false;
    }
    // The program's own folder (its configuration, key and this router) is never served, wherever
    // the root lies.
    $private = getenv('WENDLO_PRIVATE');
    if (is_string($private) && $private !== '') {
        $p = realpath($private);
        $p = rtrim(str_replace('\\', '/', $p === false ? $private : $p), '/');
        if ($p !== '' && ($real === $p || strncmp($real, $p . '/', strlen($p) + 1) === 0)) {
            return false;
        }
    }
    // The folders' own .htaccess rules, which PHP's server does not read.
    return !wendlo_any_blocked(substr($real, strlen($root)), $extended) && !wendlo_rules_deny($root, $real);
}

// Decides about the file the server would answer from: false leaves it to the server, true means
// answered here, an array names a script to run here.
function wendlo_check_target(string $root, array $target, bool $extended)
{
    [$file, $vpath, $info] = $target;
    $real = realpath($file);
    if ($real === false) {
        return wendlo_forbidden();
    }
    $real = str_replace('\\', '/', $real);
    if (!wendlo_inside($root, $real, $extended) || !is_file($real)) {
        return wendlo_forbidden();
    }
    $name = basename($vpath);
    if (wendlo_server_runs($name)) {
        return false;
    }
    if (wendlo_is_script($name)) {
        // A script name the server would send as text (".phtml" and the like): run it here.
        return [$file, $vpath, $info];
    }
    if (wendlo_is_script(basename($real))) {
        // A script reached under another name (a link, or another spelling of its name).
        return wendlo_forbidden();
    }
    if ($info !== '') {
        // The server would send this file for a longer path that names nothing.
        return wendlo_answer(404, 'not found');
    }
    return false;
}

// A script named by a leading part of the path, with the rest as path info, as PHP's server finds
// it: the longest leading part that exists, when it is a file with a script's name. Returns [file,
// script name, path info], or null.
function wendlo_script_target(string $root, array $segments): ?array
{
    for ($n = count($segments) - 1; $n >= 1; $n--) {
        $file = $root . '/' . implode('/', array_slice($segments, 0, $n));
        if (!file_exists($file)) {
            continue;
        }
        if (!is_file($file) || !wendlo_is_script($segments[$n - 1])) {
            return null;
        }
        return [$file, '/' . implode('/', array_slice($segments, 0, $n)),
            '/' . implode('/', array_slice($segments, $n))];
    }
    return null;
}

// A folder asked for without its trailing "/" is sent to the name with it, so that the relative
// links of its index page resolve inside the folder. Only GET and HEAD: a form posted to the bare
// name keeps its body.
function wendlo_folder_redirect(string $uri): bool
{
    $method = $_SERVER['REQUEST_METHOD'] ?? 'GET';
    if (($method !== 'GET' && $method !== 'HEAD') || substr($uri, -1) === '/') {
        return false;
    }
    $full = $_SERVER['REQUEST_URI'] ?? '';
    $q = strpos($full, '?');
    $query = $q === false ? '' : substr($full, $q);
    http_response_code(301);
    // Relative, so that it holds below any prefix; escaped where a browser would read the name
    // otherwise ("\" as "/", a ":" as the end of a scheme).
    $name = preg_replace_callback('/[^\x21-\x7e]|[\\\\"<>^`{|}]/', function (array $m): string {
        return sprintf('%%%02X', ord($m[0]));
    }, substr($uri, strrpos($uri, '/') + 1));
    if (strpos($name, ':') !== false) {
        $name = './' . $name;
    }
    header('Location: ' . $name . '/' . $query);
    header('Content-Type: text/plain; charset=utf-8');
    echo "moved permanently\n";
    return true;
}

// Shows the script the address the visitor used, as the proxy names it in its forwarding headers
// (the visitor's own never reach this server): host, port and scheme, and the path prefix before
// the site's own paths, which is shown only as part of the paths (no "X-Forwarded-Prefix": an
// application that reads one adds it to REQUEST_URI itself). Files are still found below the
// document root without the prefix.
function wendlo_present_public(): void
{
    $method = $_SERVER['REQUEST_METHOD'] ?? '';
    if (($_SERVER['HTTP_X_WENDLO_METHOD'] ?? '') === 'HEAD' && $method === 'GET') {
        // Asked as GET only so that the answer's length is known.
        $_SERVER['REQUEST_METHOD'] = 'HEAD';
    }
    $prefix = rtrim((string)($_SERVER['HTTP_X_WENDLO_PREFIX'] ?? ''), '/');
    unset($_SERVER['HTTP_X_WENDLO_METHOD'], $_SERVER['HTTP_X_WENDLO_PREFIX']);
    $host = $_SERVER['HTTP_X_FORWARDED_HOST'] ?? '';
    if (!is_string($host) || $host === '') {
        return;
    }
    $https = strtolower($_SERVER['HTTP_X_FORWARDED_PROTO'] ?? '') === 'https';
    $_SERVER['HTTP_HOST'] = $host;
    if (preg_match('/^(\[[^\]]*\]|[^:]*)(?::([0-9]+))?$/', $host, $m)) {
        $_SERVER['SERVER_NAME'] = $m[1];
        $_SERVER['SERVER_PORT'] = isset($m[2]) && $m[2] !== '' ? $m[2] : ($https ? '443' : '80');
    }
    $_SERVER['REQUEST_SCHEME'] = $https ? 'https' : 'http';
    if ($https) {
        $_SERVER['HTTPS'] = 'on';
    } else {
        unset($_SERVER['HTTPS']);
    }
    foreach (['REQUEST_URI', 'SCRIPT_NAME', 'PHP_SELF', 'DOCUMENT_URI'] as $key) {
        if (isset($_SERVER[$key]) && is_string($_SERVER[$key])) {
            $_SERVER[$key] = $prefix . $_SERVER[$key];
        }
    }
}

// false: the server serves the request itself; true: answered here; an array: the script to run
// ([file, script name, path info]).
function wendlo_route()
{
    // Links may have changed since the last request this worker served.
    clearstatcache(true);
    $extended = getenv('WENDLO_EXT_BLOCK') === '1';
    $uri = $_SERVER['REQUEST_URI'] ?? '/';
    $q = strpos($uri, '?');
    if ($q !== false) {
        $uri = substr($uri, 0, $q);
    }
    $path = str_replace('\\', '/', rawurldecode($uri));
    if (wendlo_any_blocked($path, $extended)) {
        return wendlo_forbidden();
    }

    $root = rtrim(str_replace('\\', '/', $_SERVER['DOCUMENT_ROOT'] ?? ''), '/');
    // Compare against the root as the file system names it, so that a root reached through a link,
    // or spelt in another case, still contains its own files.
    $realRoot = realpath($root === '' ? '/' : $root);
    if ($realRoot !== false) {
        $root = rtrim(str_replace('\\', '/', $realRoot), '/');
    }
    $segments = wendlo_segments($path);
    if (PHP_OS_FAMILY === 'Windows' && wendlo_other_spelling($segments)) {
        return wendlo_forbidden();
    }

    $real = realpath($root . $path);
    if ($real !== false) {
        $real = str_replace('\\', '/', $real);
        if (!wendlo_inside($root, $real, $extended)) {
            return wendlo_forbidden();
        }
        if (is_dir($real) && $real !== $root && wendlo_folder_redirect($uri)) {
            return true;
        }
        if (is_file($real) || is_dir($real)) {
            $target = wendlo_server_target($root, $segments);
            return $target === null ? false : wendlo_check_target($root, $target, $extended);
        }
    }

    // "/script.php/more" runs the script with "/more" as path info; only paths that name neither
    // a file nor a script reach the front controller.
    $script = wendlo_script_target($root, $segments);
    if ($script !== null) {
        return wendlo_check_target($root, $script, $extended);
    }

    $index = $root . '/index.php';
    if (is_file($index)) {
        return [$index, '/index.php', ''];
    }
    $target = wendlo_server_target($root, $segments);
    return $target === null ? false : wendlo_check_target($root, $target, $extended);
}

// The program's check that the server on its port is this router's: a request that carries the
// token this server was started with is answered with the token reversed.
function wendlo_probe(): bool
{
    $token = getenv('WENDLO_PROBE');
    if (!is_string($token) || $token === '' || ($_SERVER['HTTP_X_WENDLO_PROBE'] ?? '') !== $token) {
        return false;
    }
    http_response_code(204);
    header('X-Wendlo-Probe: ' . strrev($token));
    return true;
}

if (wendlo_probe()) {
    return true;
}
$__wendlo_route = wendlo_route();
if ($__wendlo_route === false) {
    // The server runs or sends the file itself, with the variables set here.
    wendlo_present_public();
}
if (!is_array($__wendlo_route)) {
    return $__wendlo_route;
}
// The script runs here, at the top level, so that its variables are global as usual.
$_SERVER['SCRIPT_FILENAME'] = $__wendlo_route[0];
$_SERVER['SCRIPT_NAME'] = $__wendlo_route[1];
$_SERVER['PHP_SELF'] = $__wendlo_route[1] . $__wendlo_route[2];
// Path info belongs to a script named in the path; the front controller gets none (the server
// would leave the whole path there), as PHP_SELF says.
if ($__wendlo_route[2] !== '') {
    $_SERVER['PATH_INFO'] = $__wendlo_route[2];
} else {
    unset($_SERVER['PATH_INFO']);
}
unset($__wendlo_route);
wendlo_present_public();
require $_SERVER['SCRIPT_FILENAME'];
return true;
