<?php
// Front controller: every path without a file of its own lands here.
declare(strict_types=1);

$path = parse_url($_SERVER['REQUEST_URI'] ?? '/', PHP_URL_PATH) ?: '/';
// The site may be published below a prefix (the public address's "/<slug>"): its own paths are
// the part after the folder this script is seen in.
$base = rtrim(str_replace('\\', '/', dirname($_SERVER['SCRIPT_NAME'] ?? '/index.php')), '/');
if ($base !== '' && strncmp($path, $base . '/', strlen($base) + 1) === 0) {
    $path = substr($path, strlen($base));
}

function page(string $title, string $body): void
{
    header('Content-Type: text/html; charset=utf-8');
    $t = htmlspecialchars($title);
    echo <<<HTML
<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>$t</title>
<link rel="stylesheet" href="style.css">
</head>
<body>
<nav><a href="./">Home</a> · <a href="about">About</a> · <a href="guestbook">Guestbook</a></nav>
<main>
<h1>$t</h1>
$body
</main>
</body>
</html>
HTML;
}

function guestbookFile(): string
{
    return sys_get_temp_dir() . '/php-site-guestbook.txt';
}

switch ($path) {
case '/':
    page('Hello from PHP', '<p>This page was made by PHP ' . htmlspecialchars(PHP_VERSION)
        . ' at ' . date('H:i:s') . '.</p>');
    break;

case '/about':
    page('About', '<p>A small example site: one front controller, a form and a stylesheet.</p>'
        . '<p>Script: <code>' . htmlspecialchars($_SERVER['SCRIPT_NAME']) . '</code></p>');
    break;

case '/guestbook':
    if ($_SERVER['REQUEST_METHOD'] === 'POST') {
        $name = trim((string)($_POST['name'] ?? ''));
        $message = trim((string)($_POST['message'] ?? ''));
        if ($name !== '' && $message !== '') {
            $line = json_encode(['name' => $name, 'message' => $message, 'at' => date('c')]);
            file_put_contents(guestbookFile(), $line . "\n", FILE_APPEND | LOCK_EX);
        }
        // Post, then redirect, so that reloading does not post again.
        header('Location: guestbook', true, 303);
        exit;
    }
    $entries = '';
    $lines = is_file(guestbookFile()) ? file(guestbookFile(), FILE_IGNORE_NEW_LINES) : [];
    foreach (array_reverse($lines ?: []) as $line) {
        $e = json_decode($line, true);
        if (!is_array($e)) {
            continue;
        }
        $entries .= '<li><strong>' . htmlspecialchars($e['name']) . '</strong>: '
            . htmlspecialchars($e['message']) . '</li>';
    }
    page('Guestbook', <<<HTML
<form method="post" action="guestbook">
  <label>Name <input name="name" required></label>
  <label>Message <textarea name="message" required></textarea></label>
  <button type="submit">Sign</button>
</form>
<ul class="entries">$entries</ul>
HTML);
    break;

default:
    http_response_code(404);
    page('Not found', '<p>Nothing lives at <code>' . htmlspecialchars($path) . '</code>.</p>');
}
