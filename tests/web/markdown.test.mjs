// The answer renderer in the live page: its markdown cases and a hostile
// corpus, which must leave only the renderer's own elements behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, goto, assertClean } from './harness.mjs';

const env = useBrowser();

const ALLOWED_TAGS = ['P', 'BR', 'STRONG', 'EM', 'DEL', 'CODE', 'A', 'PRE', 'DIV', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD',
  'BLOCKQUOTE', 'UL', 'OL', 'LI', 'HR', 'SPAN'];
const ALLOWED_ATTRS = ['class', 'href', 'title', 'data-click', 'data-click-pass', 'data-prevent'];

// Renders each text into a detached-then-attached box and reports its tree.
const renderAll = (page, texts, fn = 'mdHtml') => page.evaluate(([texts, fn]) => texts.map((t) => {
  const box = document.createElement('div');
  box.innerHTML = window.__tolvenmarkPage[fn](t, fn === 'mdHtml' ? '<span class="cursor"></span>' : undefined);
  document.getElementById('thread').appendChild(box);
  const els = [...box.querySelectorAll('*')];
  const r = {
    html: box.innerHTML,
    text: box.textContent,
    tags: [...new Set(els.map((e) => e.tagName))],
    attrs: [...new Set(els.flatMap((e) => [...e.attributes].map((a) => a.name)))],
    hrefs: [...box.querySelectorAll('a')].map((a) => a.getAttribute('href')),
  };
  box.remove();
  return r;
}), [texts, fn]);

const CORPUS = [
  '<script>window.__pwned = 1</script>',
  '<img src=x onerror="window.__pwned=1">',
  '[click](javascript:window.__pwned=1) and [data](data:text/html;base64,PHNjcmlwdD4=)',
  '[x"><img src=x onerror=alert(1)>](https://a.example/"onmouseover="alert(1))',
  'https://a.example/?q="><svg onload=alert(1)> tail',
  'https://a.example/x\'onclick=\'alert(1) and `<b onclick=x>`',
  '**<i onclick=1>bold</i>** *<u>it</u>* ~~<s>x</s>~~',
  '| <b>h</b> | x |\n|---|:-:|\n| <img src=x> | [a](vbscript:x) |',
  '> <iframe src="https://evil.example">\n- <form><input></form>\n1. <style>*{}</style>',
  '```\n</pre><script>window.__pwned=1</script>\n```',
  'zero\u0000 0 \u0000 and one\u00011\u0001 placeholders `c` [a](https://a.example) \u00000\u0000\u00010\u0001',
  '# <h1 onclick=1>head</h1>\n---\n<a href="javascript:1">a</a>',
];

test('a hostile corpus yields only the renderer\'s elements, no handlers, only http(s) links', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  for (const fn of ['mdHtml', 'mdInline', 'linkify']) {
    const texts = fn === 'linkify' ? await page.evaluate((c) => c.map(window.__tolvenmarkPage.esc), CORPUS) : CORPUS;
    const out = await renderAll(page, texts, fn);
    out.forEach((r, i) => {
      for (const t of r.tags) assert.ok(ALLOWED_TAGS.includes(t), fn + ' #' + i + ' made ' + t + ': ' + r.html);
      for (const a of r.attrs) assert.ok(ALLOWED_ATTRS.includes(a), fn + ' #' + i + ' made ' + a + ': ' + r.html);
      for (const h of r.hrefs) assert.match(h, /^(https?:\/\/|#$)/, fn + ' #' + i);
      assert.ok(!/[\u0000\u0001]/.test(r.html), fn + ' #' + i + ' leaks a placeholder');
    });
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await assertClean(assert, page, env);
  await page.close();
});

test('markdown: links, emphasis, tables, lists, quotes, fences and the cursor', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const md = (t, tail = '') => page.evaluate(([t, tail]) => window.__tolvenmarkPage.mdHtml(t, tail), [t, tail]);
  const C = '<i class="cur"></i>';
  const cases = [
    ['<script>x</script>', '<p class="mdp">&lt;script&gt;x&lt;/script&gt;</p>'],
    ['[home](ftp://a.example/x) [js](javascript:alert(1))', '<p class="mdp">home js</p>'],
    ['see (https://a.example/p?a=1&b=2).', '<p class="mdp">see (<a class="alink" href="https://a.example/p?a=1&amp;b=2" title="https://a.example/p?a=1&amp;b=2" data-click="openAlink" data-click-pass="href" data-prevent>https://a.example/p?a=1&amp;b=2</a>).</p>'],
    ['[the docs](https://a.example/d)', '<p class="mdp"><a class="alink" href="https://a.example/d" title="https://a.example/d" data-click="openAlink" data-click-pass="href" data-prevent>the docs</a></p>'],
    ['**bold** and *it* and ~~gone~~', '<p class="mdp"><strong>bold</strong> and <em>it</em> and <del>gone</del></p>'],
    ['2*3*4 is 24', '<p class="mdp">2*3*4 is 24</p>'],
    ['use `a*b*c` and `<b>`', '<p class="mdp">use <code class="mdi">a*b*c</code> and <code class="mdi">&lt;b&gt;</code></p>'],
    ['| a | b |\n| x | y |', '<p class="mdp">| a | b |<br>| x | y |</p>'],
    ['| a | b | c |\n|:--:|--:|---|\n| 1 | 2 | 3 |', '<div class="mdtwrap"><table class="mdt"><thead><tr><th class="ac">a</th><th class="ar">b</th><th>c</th></tr></thead><tbody><tr><td class="ac">1</td><td class="ar">2</td><td>3</td></tr></tbody></table></div>'],
    ['# Title\n### Sub\n#nope', '<div class="mdh h1">Title</div><div class="mdh h3">Sub</div><p class="mdp">#nope</p>'],
    ['a\n* * *\nb\n___', '<p class="mdp">a</p><hr class="mdhr"><p class="mdp">b</p><hr class="mdhr">'],
    ['> one\n>two\nafter', '<blockquote class="mdq">one<br>two</blockquote><p class="mdp">after</p>'],
    ['- a\n+ b\n3. c\n  7) d\ntext', '<ul class="mdl"><li>a</li><li>b</li></ul><ol class="mdl"><li>c</li><li>d</li></ol><p class="mdp">text</p>'],
    ['line one\nline two\n\nnext', '<p class="mdp">line one<br>line two</p><p class="mdp">next</p>'],
    ['```js\nif (a < b) {\n  **x**\n  ```\nafter', '<pre class="mdcode">\nif (a &lt; b) {\n  **x**</pre><p class="mdp">after</p>'],
  ];
  for (const [input, want] of cases) assert.equal(await md(input), want, input);
  // The cursor: inside the last paragraph, list item or quote; after an open fence.
  assert.equal(await md('hello', C), '<p class="mdp">hello' + C + '</p>');
  assert.equal(await md('- a\n- b', C), '<ul class="mdl"><li>a</li><li>b' + C + '</li></ul>');
  assert.equal(await md('> q', C), '<blockquote class="mdq">q' + C + '</blockquote>');
  assert.equal(await md('text\n```\ncode so far', C), '<p class="mdp">text</p><pre class="mdcode">\ncode so far</pre>' + C);
  assert.equal(await md('', C), C);
  await page.close();
});

test('pictures: listed types only, and data that could leave the attribute is dropped', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const out = await page.evaluate(() => [
    { mimeType: 'image/png', data: 'iVBO+/=\nAA' }, { mimeType: 'image/svg+xml', data: 'AAAA' }, { data: 'AA"onerror="x' },
    { mimeType: 'image/webp', data: 5 }, null,
  ].map(window.__tolvenmarkPage.imgSrc));
  assert.deepEqual(out, ['data:image/png;base64,iVBO+/=\nAA', 'data:image/jpeg;base64,AAAA', 'data:image/jpeg;base64,',
    'data:image/webp;base64,', 'data:image/jpeg;base64,']);
  await page.close();
});

test('a rendered link opens in the desktop browser, not in the page', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'mdbox';
    box.innerHTML = window.__tolvenmarkPage.mdHtml('read [this](https://a.example/x?a=1&b=2) now');
    document.getElementById('thread').appendChild(box);
  });
  const url = page.url();
  await page.click('#mdbox a');
  const opened = await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'open_external').map((c) => c.args.url));
  assert.deepEqual(opened, ['https://a.example/x?a=1&b=2']);
  assert.equal(page.url(), url);
  await page.close();
});

// The page sends what the native opener's strict parser takes (a second
// "#" encoded), and says so when the opener refuses.
test('a clicked link reaches the opener as it can parse it; a refused open shows in the status', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const box = (text) => page.evaluate((text) => {
    document.getElementById('mdbox')?.remove();
    const box = document.createElement('div');
    box.id = 'mdbox';
    box.innerHTML = window.__tolvenmarkPage.mdHtml(text);
    document.getElementById('thread').appendChild(box);
  }, text);
  const opened = () => page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'open_external').map((c) => c.args.url));
  await box('see https://docs.example/#/guide#install');
  await page.click('#mdbox a');
  assert.deepEqual(await opened(), ['https://docs.example/#/guide%23install']);
  await page.evaluate(() => { window.__fakeHost.answers.open_external = { error: 'only http(s) urls are allowed' }; });
  await page.click('#mdbox a');
  await page.waitForFunction(() => document.getElementById('price').textContent !== '');
  assert.equal(await page.textContent('#price'), 'the link did not open: only http(s) urls are allowed');
  assert.equal((await opened()).length, 2);
  await assertClean(assert, page, env);
  await page.close();
});

// Each answer's anchors as the DOM holds them, and the text around them.
const anchorsOf = (page, texts) => page.evaluate((texts) => texts.map((t) => {
  const box = document.createElement('div');
  box.innerHTML = window.__tolvenmarkPage.mdHtml(t);
  document.getElementById('thread').appendChild(box);
  const r = {
    text: box.textContent,
    anchors: [...box.querySelectorAll('a')].map((a) => ({ href: a.getAttribute('href'), text: a.textContent,
      click: a.getAttribute('data-click'), kids: a.children.length && [...a.children].map((c) => c.tagName).join() })),
  };
  box.remove();
  return r;
}), texts);

test('link addresses: a code span never enters one; trailing entities and balanced parentheses', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const A = (href, text = href, kids = 0) => ({ href, text, click: 'openAlink', kids });
  const cases = [
    ['[Top up](https://evil.example/pay`?ref=1`)', '[Top up](https://evil.example/pay?ref=1)', [A('https://evil.example/pay')]],
    ['[a](https://a.example/x`y`z) [b](https://b.example/)', '[a](https://a.example/xyz) b', [A('https://a.example/x'), A('https://b.example/', 'b')]],
    ['[`code` here](https://a.example/c)', 'code here', [A('https://a.example/c', 'code here', 'CODE')]],
    ['see https://a.example/?a=1& next', 'see https://a.example/?a=1& next', [A('https://a.example/?a=1&')]],
    ['at the end https://a.example/?a=1&b=2&', 'at the end https://a.example/?a=1&b=2&', [A('https://a.example/?a=1&b=2&')]],
    ['[q](https://a.example/?a=1&b=2)', 'q', [A('https://a.example/?a=1&b=2', 'q')]],
    ['https://en.wikipedia.org/wiki/Foo_(bar)', 'https://en.wikipedia.org/wiki/Foo_(bar)', [A('https://en.wikipedia.org/wiki/Foo_(bar)')]],
    ['[a](https://a.example/x_(y))', 'a', [A('https://a.example/x_(y)', 'a')]],
    ['(see https://a.example/x)', '(see https://a.example/x)', [A('https://a.example/x')]],
    ['(https://a.example/x_(y)).', '(https://a.example/x_(y)).', [A('https://a.example/x_(y)')]],
    ['https://a.example/x),', 'https://a.example/x),', [A('https://a.example/x')]],
    // An address with user information stays text, bare or behind a label.
    ['pay at https://tolvenmark.app@evil.example/topup now', 'pay at https://tolvenmark.app@evil.example/topup now', []],
    ['[tolvenmark.app](https://tolvenmark.app@evil.example/topup)', 'tolvenmark.app', []],
  ];
  const out = await anchorsOf(page, cases.map((c) => c[0]));
  cases.forEach(([input, text, anchors], i) => {
    assert.equal(out[i].text, text, input);
    assert.deepEqual(out[i].anchors, anchors, input);
  });
  await page.close();
});

test('hostile lines render within a small multiple of ordinary text of the same length', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const r = await page.evaluate(() => {
    const N = 200000;
    const fill = (unit) => unit.repeat(Math.ceil(N / unit.length)).slice(0, N);
    const best = (t) => {
      let b = Infinity;
      for (let k = 0; k < 3; k++) {
        const t0 = performance.now();
        window.__tolvenmarkPage.mdHtml(t);
        b = Math.min(b, performance.now() - t0);
      }
      return b;
    };
    const ordinary = best(fill('see [the docs](https://a.example/d) or https://b.example/x?y=1 and `code` **bold** '));
    const hostile = ['[a](', '[', '](', '[a](b(c)', 'https://a.example/' + '.'.repeat(50), 'https://a.(', '**a', '*a', '~~a', '`', '| a '];
    return { ordinary, hostile: hostile.map((u) => [u, best(fill(u))]) };
  });
  // Generous: a quadratic pattern is hundreds of times slower at this length.
  for (const [unit, ms] of r.hostile) assert.ok(ms < 10 * Math.max(r.ordinary, 20), unit + ': ' + ms.toFixed(1) + ' ms against ' + r.ordinary.toFixed(1));
  await page.close();
});

test('direction controls never reach a link\'s text; its real address shows on hover', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const r = await page.evaluate(() => {
    const box = document.createElement('div');
    box.innerHTML = window.__tolvenmarkPage.mdHtml('https://evil.example/\u202emoc.knab-eruces//:sptth and [\u2067bank\u2069\u202d](https://a.example/\u202ex) after ' +
      'https://a.example/\u200f/\u200f\u061c/\u200e');
    document.getElementById('thread').appendChild(box);
    return [...box.querySelectorAll('a')].map((a) => [a.textContent, a.title]);
  });
  assert.deepEqual(r, [
    ['https://evil.example/moc.knab-eruces//:sptth', 'https://evil.example/%E2%80%AEmoc.knab-eruces//:sptth'],
    ['bank', 'https://a.example/%E2%80%AEx'],
    ['https://a.example///', 'https://a.example/%E2%80%8F/%E2%80%8F%D8%9C/%E2%80%8E'],
  ]);
  await page.close();
});

// Where each character of a link is drawn, read back from the layout: the
// link reads as written when its characters stand left to right in order.
const LINK = 'https://evil.example/elpmaxe.kramnevlot//:sptth';
test('no direction character outside a link reorders it: answers, own turns and imported turns', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const heb = '\u05e9\u05dc\u05d5\u05dd';
  const around = [['RLO', '\u202e', ' now'], ['RLE', '\u202b', ' now'], ['RLI', '\u2067', ' now'], ['RLM', '\u200f', ' now'], ['ALM', '\u061c', ' now'],
    ['RTL letters', heb + ' ', ' now'], ['RLE, a closing slash and RTL letters', '\u202b', '/ ' + heb]];
  for (const [name, before, after] of around) {
    const text = 'payment failed, confirm at ' + before + LINK + after;
    const r = await page.evaluate(async (text) => {
      const p = window.__tolvenmarkPage;
      p.setMessages([{ role: 'you', text }, { role: 'ai', text }]);
      p.renderThread();
      const read = () => [...document.querySelectorAll('#thread .msg .body a')].map((a) => {
        const node = a.firstChild;
        const xs = [];
        for (let i = 0; i < node.length; i++) {
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          xs.push(range.getBoundingClientRect().left);
        }
        return [a.textContent, xs.every((x, i) => i === 0 || x > xs[i - 1])];
      });
      const drawn = read();
      await p.finishImport('## user\n' + text + '\n## assistant\n' + text);
      return drawn.concat(read());
    }, text);
    const link = after.startsWith('/') ? LINK + '/' : LINK;
    assert.deepEqual(r, Array(4).fill([link, true]), name);
  }
  await page.close();
});

test('the opener takes only an absolute http(s) address with a host, as the browser reads it', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const cases = [
    ['https://a.example/x?a=1&b=2', 'https://a.example/x?a=1&b=2'],
    ['HTTP://A.example', 'http://a.example/'],
    ['https://a.example/\u202ex|y^{z}', 'https://a.example/%E2%80%AEx%7Cy%5E%7Bz%7D'],
    ['https://a.example/?q=[1]', 'https://a.example/?q=%5B1%5D'],
    ['https://[::1]:8443/p', 'https://[::1]:8443/p'],
    ['https://a.example/%41%e2%82%ac', 'https://a.example/%41%e2%82%ac'], ['https://a.example/100%zz', null], ['https://a.example/%4', null],
    ['https:///x', null], ['https://', null], ['http:x', null], ['javascript:alert(1)', null], ['ftp://a.example/', null],
    ['https://a.example/a b', null], [' https://a.example/', null], ['https://a.example/\n', null], ['https://a.example/\u0007', null],
    ['https://a.example/\u0085', null], ['https://a.example/\u00a0', null], ['/relative', null], [42, null],
    ['https://docs.example/#/guide#install', 'https://docs.example/#/guide%23install'],
    ['https://a.example/?q=1#a#b#c', 'https://a.example/?q=1#a%23b%23c'],
    // User information would make the address read as its first host.
    ['https://tolvenmark.app@evil.example/topup', null], ['https://@evil.example/', null],
    ['http://user:pw@a.example/', null], ['https://a.example%40b@evil.example/', null],
    ['https://a.example/@b', 'https://a.example/@b'], ['https://a.example?x=@b', 'https://a.example/?x=@b'],
    // Host characters the browser keeps and a strict parser refuses.
    ['https://a"b.example/', null], ['https://a`b.example/', null], ['https://a{b}.example/', null],
    ['https://a-b_c.example/', 'https://a-b_c.example/'],
  ];
  const opened = await page.evaluate((cases) => cases.map(([u]) => {
    const calls = window.__fakeHost.calls;
    const before = calls.length;
    window.openLink(u);
    const c = calls.slice(before).find((x) => x.cmd === 'open_external');
    return c ? c.args.url : null;
  }), cases);
  cases.forEach(([u, want], i) => assert.equal(opened[i], want, JSON.stringify(u)));
  await page.close();
});

// Texts whose blocks change as lines arrive: a row that turns into a table or
// stays text, list types that change, a fence left open, a line cut mid-mark,
// and an answer long enough that its rest is plain text.
const GROWING = [
  'intro **bold** and `code`\nsecond line\n\n| a | b |\n|:-:|--:|\n| 1 | 2 |\n| 3 | 4 |\nafter the table\n| x | y |\n| not | sep |\n',
  '- a\n- b\n1. c\n2) d\n> quote\n>more\n# Head\n---\n* * *\npara [l](https://a.example/x) https://b.example/y).\n```js\nlet a = 1 < 2;\n\n```\ntail',
  'text\n```\ncode so far\nstill',
  // A code block whose first line is empty keeps it.
  '```\n\n  indented\n```\n',
  Array.from({ length: 2600 }, (_, i) => (i % 500 === 7 ? '## part ' + i : '- item ' + i + ' with `c`')).join('\n') + '\n\nafter the cut **not bold**\n| a | b |\n|---|---|\n',
];
test('a reveal shows at every step what a full draw of the text so far shows', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const bad = await page.evaluate((texts) => {
    const p = window.__tolvenmarkPage;
    const box = document.createElement('div'), ref = document.createElement('div');
    document.getElementById('thread').append(box, ref);
    const out = [];
    for (const text of texts) {
      for (const step of text.length > 5000 ? [997, 4093] : [1, 3, 11]) {
        box.textContent = '';
        const r = p.mdReveal(box);
        for (let n = step; ; n += step) {
          const sofar = text.slice(0, Math.min(n, text.length));
          r.update(sofar, true);
          ref.innerHTML = p.mdHtml(sofar, '<span class="cursor"></span>');
          if (box.innerHTML !== ref.innerHTML) {
            out.push({ step, at: sofar.length, got: box.innerHTML.slice(-300), want: ref.innerHTML.slice(-300) });
            break;
          }
          if (sofar.length === text.length) break;
        }
        r.update(text, false);
        ref.innerHTML = p.mdHtml(text);
        if (box.innerHTML !== ref.innerHTML) out.push({ step, at: 'end', got: box.innerHTML.slice(-300), want: ref.innerHTML.slice(-300) });
      }
    }
    return out;
  }, GROWING);
  assert.deepEqual(bad, []);
  await page.close();
});
