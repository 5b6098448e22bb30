// Loads a `gridmesh view` page in headless Chromium, waits until the page
// says its tiles are drawn, and saves a screenshot.
//
//   node screenshot.js URL OUT.png WIDTH HEIGHT
//
// Chromium is $CHROMIUM, else `chromium` on PATH. Prints the page's
// window.gridmeshReady as JSON on stdout. Exit status: 0 done, 1 the page
// failed or timed out, 2 bad arguments or no browser.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {}
    }
  }
  return null;
}

async function main() {
  const [url, out, width, height] = process.argv.slice(2);
  if (!url || !out || !(Number(width) > 0) || !(Number(height) > 0)) {
    console.error('usage: node screenshot.js URL OUT.png WIDTH HEIGHT');
    return 2;
  }
  const executablePath = findChromium();
  if (!executablePath) {
    console.error('no chromium on PATH and no $CHROMIUM; install chromium (apt-get install chromium)');
    return 2;
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'gridmesh-chromium-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
    `--user-data-dir=${profile}`, `--window-size=${width},${height}`,
  ];
  // Chromium's sandbox cannot start as root; users are not root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({executablePath, args, headless: true, pipe: true,
                                          defaultViewport: null, userDataDir: profile});
  try {
    const page = await browser.newPage();
    await page.setViewport({width: Number(width), height: Number(height), deviceScaleFactor: 1});
    const messages = [];
    page.on('console', (m) => messages.push(`console ${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => messages.push(`page error: ${e.message}`));
    page.on('requestfailed', (r) => messages.push(`request failed: ${r.url()}`));
    await page.goto(url, {waitUntil: 'load'});
    try {
      await page.waitForFunction('window.gridmeshReady || window.gridmeshError',
                                 {timeout: 60000, polling: 100});
    } catch (error) {
      console.error(`the page drew no tiles within 60 s\n${messages.join('\n')}`);
      return 1;
    }
    const failure = await page.evaluate('window.gridmeshError');
    if (failure) {
      console.error(`the page failed: ${failure}\n${messages.join('\n')}`);
      return 1;
    }
    await page.screenshot({path: out, type: 'png'});
    console.log(JSON.stringify(await page.evaluate('window.gridmeshReady')));
    return 0;
  } finally {
    await browser.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
}

main().then((code) => process.exit(code), (error) => {
  console.error(String(error && error.stack || error));
  process.exit(1);
});
