// Screenshots of the model menu with its filters, the terms sheet, a thread
// with every markdown construct, pictures and the upload overlay, and the
// billing line with the balance ticket, in the four themes at desktop, minimum and
// phone width, for a person to look at.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, openPage, goto, assertClean, shotDir } from './harness.mjs';
import { SIZES, assertLayout } from './shots_support.mjs';

const env = useBrowser();
before(() => fs.mkdirSync(shotDir, { recursive: true }));

const M = (model, extra = {}) => ({ model, vendor: 'Google', kind: 'text', rate: { in: 150, out: 600 }, ...extra });
const STATE = {
  server: 'srv', balance: 734500, held: 350000, account: { fingerprint: 'a1b2c3d4', sessionIndex: 3 },
  models: [M('gemini-3.5-flash'), M('gemini-3.6-flash', { label: 'Gemini 3.6 Flash' }), M('gemini-flash-lite-latest'),
    M('gpt-5-mini', { vendor: 'OpenAI' }), M('llama-4-scout', { vendor: 'Groq', rate: { in: 90, out: 300 } }),
    M('imagen-4', { kind: 'image', rate: { image: 4000 } })],
};

const MARKDOWN = [
  '# A heading', '## A smaller one', 'A paragraph with **bold**, *italic*, ~~struck~~, `code` and a link to https://example.org/docs.',
  '', '- a list item', '- another with [a named link](https://example.org/a)', '', '1. first', '2. second', '',
  '> a quoted line', '> and another', '', '| left | centre | right |', '|:-----|:------:|------:|', '| a | b | 1.00 |', '| longer cell | c | 22.50 |',
  '', '```js', 'const x = 1; // fenced', 'console.log(x);', '```', '', '---', 'After the rule.'].join('\n');

// A small picture drawn in the page, as the answer's data.
const PICTURE = `(() => {
  const c = document.createElement('canvas');
  c.width = 320; c.height = 200;
  const g = c.getContext('2d');
  const grad = g.createLinearGradient(0, 0, 320, 200);
  grad.addColorStop(0, '#3a6'); grad.addColorStop(1, '#36a');
  g.fillStyle = grad; g.fillRect(0, 0, 320, 200);
  g.fillStyle = '#fff'; g.font = '28px sans-serif'; g.fillText('a generated picture', 24, 110);
  return c.toDataURL('image/png').split(',')[1];
})()`;

for (const theme of ['A', 'B', 'E', 'F']) {
  for (const [size, [width, height]] of Object.entries(SIZES)) {
    test(`menu, terms, thread and billing screens in theme ${theme} at ${size} width`, async () => {
      const page = await openPage(env, {
        width, height,
        init: `localStorage.setItem('kelvo.theme', '${theme}'); localStorage.setItem('kelvo.liveData', '0');`,
        answers: { state: STATE, mixnet_route: { entry: { id: 'gwEntry0123456789', country: 'DE', host: 'entry.example' }, exit: null, chosen: null, live: true },
          vault_list: [], vault_save: null },
      });
      await goto(page, env);
      // The route is up at once: the empty thread settles and offers the tutorial, which is closed.
      await page.waitForSelector('#tutScrim.open');
      await page.evaluate(() => { window.endBoot(0); window.closeScrims(); });
      const shot = async (name) => {
        await page.waitForTimeout(500); // CSS fades and slides
        const file = path.join(shotDir, `${theme}-${size}-${name}.png`);
        await page.screenshot({ path: file });
        assert.ok(fs.statSync(file).size > 1000);
        await assertLayout(page, name);
      };

      // The menu: all models, then Chatbot with one vendor and Latest off.
      await page.evaluate(() => window.toggleMenu());
      assert.ok(await page.isVisible('#menu'));
      await shot('model-menu');
      await page.click('#menu .mhead .mchip >> text=Chatbot');
      await page.click('#menu .mhead .mchip >> text=Latest');
      await page.click('#menu .mvend .mchip >> text=Google');
      assert.equal(await page.locator('#menu .mrow').count(), 3);
      await shot('model-menu-filtered');
      await page.click('#menu .mvend .mchip >> text=Google');
      await page.click('#menu .mhead .mchip >> text=Image gen');
      await page.click('#menu .mvend .mchip >> text=Groq');
      assert.equal(await page.textContent('#menu .mnone'), 'no models match this filter');
      await shot('model-menu-none');
      await page.evaluate(() => window.toggleMenu());

      // The terms sheet for a provider with documents.
      await page.evaluate(() => window.__tolvenmarkPage.selectModelByName('gpt-5-mini'));
      await page.evaluate(() => window.__tolvenmarkPage.ensureTermsForCurrent());
      await page.waitForSelector('#termsScrim.open');
      await shot('terms-sheet');
      await page.click('#termsScrim button:has-text("Decline")');

      // A thread with every markdown construct, a picture, an upload.
      const picture = await page.evaluate(PICTURE);
      await page.evaluate(([md, pic]) => {
        const p = window.__tolvenmarkPage;
        p.setMessages([
          { role: 'you', text: 'Show me everything the answers can hold.' },
          { role: 'ai', text: md, model: 'gemini-3.6-flash', paidKelvo: 1204 },
          { role: 'you', text: 'And a picture, please.' },
          { role: 'ai', text: 'Here it is.', model: 'imagen-4', images: [{ mimeType: 'image/png', data: pic }] },
          { role: 'you', text: 'What is in this photo?', att: { thumb: pic.replace(/[^A-Za-z0-9+/=]/g, ''), name: 'photo.jpg', mimeType: 'image/jpeg' },
            uploading: { phase: 'send', pct: 42, chunks: 3, chunkIndex: 1, kbps: 180 } },
        ]);
        p.renderThread();
      }, [MARKDOWN, picture]);
      await page.evaluate(() => { const t = document.getElementById('thread'); t.scrollTop = 0; });
      await shot('thread-markdown');
      await page.evaluate(() => { const t = document.getElementById('thread'); t.scrollTop = t.scrollHeight; });
      await shot('thread-pictures-upload');
      await page.click('#thread figure.genimg');
      await shot('thread-picture-overlay');

      // The billing line and the balance ticket.
      await page.evaluate(() => {
        const p = window.__tolvenmarkPage;
        p.setPrice({ inputTokens: 612, cachedInputTokens: 400, outputTokens: 208, thoughtTokens: 96,
          billing: { priceKelvo: 1204, costKelvo: 900, estimated: true, fallbackPrice: true, model: 'gemini-3.6-flash', pricingVersion: 'v7' } });
        p.setWallet(734500, 350000, { fingerprint: 'a1b2c3d4', sessionIndex: 3 });
        p.renderBal();
      });
      if (size === 'phone') await page.evaluate(() => window.toggleRail(true));
      await page.evaluate(() => { const d = document.querySelector('#heldLine details'); if (d) d.open = true; });
      await shot('billing-balance');
      await assertClean(assert, page, env);
      await page.close();
    });
  }
}
