<?php
// Router for PHP's built-in server, written by wendlod on every start of its PHP upstream.
//
// It refuses the same sensitive names as wendlod's own static file server (private keys,
// credentials, server configuration, version-control folders and, when WENDLO_EXT_BLOCK=1, dumps,
// logs and backups): the lists below are filled in from the program's tables, so both keep the same
// entries. Requests for existing files and folders inside the document root are left to the
// server; anything else runs the site's index.php as front controller when there is one.

function wendlo_lower(string $s): string
{
    return function_exists('mb_strtolower') ? mb_strtolower($s, 'UTF-8') : strtolower($s);
}

function wendlo_blocked(string $segment, bool $extended): bool
{
    static $names = [/*BLOCKED_NAMES*/];
    static $prefixes = [/*BLOCKED_PREFIXES*/];
    static $suffixes = [/*BLOCKED_SUFFIXES*/];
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
    $ends = function (array $list) use ($s): bool {
        foreach ($list as $x) {
            if (strlen($s) >= strlen($x) && substr_compare($s, $x, -strlen($x)) === 0) {
                return true;
            }
        }
        return false;
    };
    return $ends($suffixes) || ($extended && $ends($extendedSuffixes));
}

function wendlo_any_blocked(string $path, bool $extended): bool
{
    foreach (explode('/', $path) as $segment) {
        if ($segment !== '' && wendlo_blocked($segment, $extended)) {
            return true;
        }
    }
    return false;
}

function wendlo_forbidden(): bool
{
    http_response_code(403);
    header('Content-Type: text/plain; charset=utf-8');
    echo "forbidden\n";
    return true;
}

// false: the server serves the request itself; true: answered here; a string: the front
// controller to run.
function wendlo_route()
{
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

    $real = realpath($root . $path);
    if ($real !== false) {
        $real = str_replace('\\', '/', $real);
        if ($real !== $root && strncmp($real, $root . '/', strlen($root) + 1) !== 0) {
            return wendlo_forbidden();
        }
        if (wendlo_any_blocked(substr($real, strlen($root)), $extended)) {
            return wendlo_forbidden();
        }
        if (is_file($real) || is_dir($real)) {
            return false;
        }
    }

    $index = $root . '/index.php';
    return is_file($index) ? $index : false;
}

$__wendlo_route = wendlo_route();
if (!is_string($__wendlo_route)) {
    return $__wendlo_route;
}
// The front controller runs here, at the top level, so that its variables are global as usual.
$_SERVER['SCRIPT_NAME'] = '/index.php';
$_SERVER['SCRIPT_FILENAME'] = $__wendlo_route;
$_SERVER['PHP_SELF'] = '/index.php';
unset($__wendlo_route);
require $_SERVER['SCRIPT_FILENAME'];
return true;
