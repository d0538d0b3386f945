// History pruning under node: the topic decision, the memory floor, filler and
// white-space tidying, and the handover form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  PRUNE_DEFAULTS, terms, jaccard, isFollowup, normalizeWhitespace, trimRequest, pruneMessages, pruneForHandover,
} from '../../web/prune.js';

const u = (content, extra = {}) => ({ role: 'user', content, ...extra });
const a = (content) => ({ role: 'assistant', content });

// Ten pairs on topics that share no term with each other or the prompt.
const TOPICS = ['volcano eruption lava', 'sourdough bread yeast', 'chess opening gambit', 'tax return deadline',
  'guitar chord progression', 'marathon training plan', 'rust borrow checker', 'orchid watering schedule',
  'roman aqueduct engineering', 'quantum entanglement photon'];
const tenPairs = () => TOPICS.flatMap((t, i) => [u('tell me about ' + t), a('answer ' + i + ' on ' + t)]);
const contents = (list) => list.map((m) => m.content);

test('defaults are frozen with a floor of four pairs', () => {
  assert.ok(Object.isFrozen(PRUNE_DEFAULTS));
  assert.deepEqual({ ...PRUNE_DEFAULTS }, { topicShift: true, whitespace: true, requestTrim: true, handover: true, ctxPairs: 4 });
});

test('terms: runs of three or more letters, Latin-1 included, stop words out', () => {
  assert.deepEqual([...terms('The Über-Café is OK, über 42 x y zz')].sort(), ['café', 'über']);
  assert.deepEqual([...terms('Was ist das für ein Haus? 1234')].sort(), ['1234', 'haus']);
  // One- and two-letter words carry no terms, so no overlap with anything.
  assert.equal(terms('is it ok to go, or no? a b cd').size, 0);
  assert.equal(jaccard(terms('is it ok'), terms('is it ok')), 0);
  assert.equal(jaccard(new Set(['aaa', 'bbb']), new Set(['bbb', 'ccc'])), 1 / 3);
  assert.equal(jaccard(new Set(), new Set(['x'])), 0);
});

test('isFollowup: short texts and referring words', () => {
  const cases = [
    ['why so?', true],
    ['one two three four', true],
    ['explain the water cycle in simple words', false],
    ['explain the water cycle in more detail', true],
    ['and what does the author think of them', true],
    ['kannst du das nochmal genauer erklären bitte', true],
    ['explain itinerary planning for seven days', false],
  ];
  for (const [text, want] of cases) assert.equal(isFollowup(text), want, text);
});

test('normalizeWhitespace keeps the words and a leading space of a line', () => {
  const cases = [
    ['one  \ttwo', 'one two'],
    ['line \nnext', 'line\nnext'],
    ['a\n\n\n\nb', 'a\n\nb'],
    ['a\n\n\nb', 'a\n\nb'],
    ['a\n\nb', 'a\n\nb'],
    ['first\n second', 'first\n second'],
    ['no\u00a0\u00a0break', 'no break'],
    ['  padded \n\n', 'padded'],
    ['a \t\n \n \n \nb', 'a\n\nb'],
  ];
  for (const [input, want] of cases) assert.equal(normalizeWhitespace(input), want, JSON.stringify(input));
});

const PY = '```python\ndef double(x):\n    return x * 2  # comment\n\n\n\n    # after three blank lines\n```';
test('normalizeWhitespace leaves fenced code verbatim and keeps the indentation of every line', () => {
  const cases = [
    [PY, PY],
    ['see  this:\n' + PY + '\n\n\n\nthen   more', 'see this:\n' + PY + '\n\nthen more'],
    ['~~~~\n  a   b\n~~~\nstill  code\n~~~~\nout   here', '~~~~\n  a   b\n~~~\nstill  code\n~~~~\nout here'],
    ['- item  one\n    - nested   item \n\t- tabbed\t\titem', '- item one\n    - nested item\n\t- tabbed item'],
    ['1. step\n   continued  here  \n      deeper', '1. step\n   continued here\n      deeper'],
    ['1. run  it:\n   ```js\n   let  a = 1;  \n   ```\nafter  it', '1. run it:\n   ```js\n   let  a = 1;  \n   ```\nafter it'],
    ['open fence\n```\n  x  =  1\n\n\n\ny', 'open fence\n```\n  x  =  1\n\n\n\ny'],
    ['words   with\t\truns \u00a0 between', 'words with runs between'],
    ['  \n\n  lead and trail  \n \n', 'lead and trail'],
  ];
  for (const [input, want] of cases) assert.equal(normalizeWhitespace(input), want, JSON.stringify(input));
  // What is sent and what is exported hold the code as the user wrote it.
  const q = 'Why does  this fail?\n' + PY;
  assert.equal(pruneMessages([u(q)])[0].content, 'Why does this fail?\n' + PY);
  assert.equal(pruneForHandover([u(q), a(PY)]).map((m) => m.content).join('|'), 'Why does this fail?\n' + PY + '|' + PY);
});

test('a text of several lines keeps every indentation and its indented code blocks as written', () => {
  const cases = [
    ['    if ready:\n        go()', '    if ready:\n        go()'],
    ['  a:\n    b:  1   \n  c: [x,  y]\n', '  a:\n    b: 1\n  c: [x, y]'],
    ['\n \n  first  line  \nsecond \n\n', '  first line\nsecond'],
    ['Run  this:\n\n    print("a   b")  \n\n\n\tx  =  1\n\n\nthen   go', 'Run this:\n\n    print("a   b")  \n\n\n\tx  =  1\n\nthen go'],
    ['```\nfenced\n```\n    after  a fence', '```\nfenced\n```\n    after  a fence'],
    ['text\n    continues  the paragraph', 'text\n    continues the paragraph'],
    ['\r\n    a  b\r\n    c   d\r\n', '    a  b\r\n    c   d'],
    ['    one  line  only   ', 'one line only'],
    ['\n\n   one line between blank lines  \n \n', 'one line between blank lines'],
  ];
  for (const [input, want] of cases) assert.equal(normalizeWhitespace(input), want, JSON.stringify(input));
  // What reaches the model and the export, filler or not.
  const filler = /^(?:please\n|Please |if you dont mind,\n)|\nthanks$/g;
  for (const q of ['    if ready:\n        go()', 'please\n    if ready:\n        go()', 'Please fix:\n    if ready:\n        go()\nthanks',
    'if you dont mind,\n    if ready:\n        go()']) {
    const want = q.replace(filler, '');
    assert.equal(pruneMessages([u(q)])[0].content, want, q);
    assert.equal(pruneForHandover([u(q)])[0].content, want, q);
  }
});

test('trimRequest strips one leading and one trailing phrase and never empties the prompt', () => {
  const cases = [
    ['please summarise this article thanks!', 'summarise this article'],
    ['Please', 'Please'],
    ['  please  ', 'please'],
    ['thanks!', 'thanks!'],
    ['Could you please, list the planets', 'list the planets'],
    ['would you kindly: translate this', 'translate this'],
    ["I'm wondering if you could explain tides", 'explain tides'],
    ['I was wondering if you can help with maths', 'help with maths'],
    ["I'd like you to draft a letter", 'draft a letter'],
    ['if you dont mind,, , explain recursion', 'explain recursion'],
    ["If you don't mind explain recursion", 'explain recursion'],
    ['pleasework harder', 'pleasework harder'],
    ['Könntest du bitte den Text kürzen, danke im voraus!!', 'den Text kürzen'],
    ['ich möchte, dass du das prüfst. Vielen Dank.', 'das prüfst.'],
    ['Bitte erkläre das', 'erkläre das'],
    ['summarise this, thank you', 'summarise this'],
    ['summarise this thanks a lot !', 'summarise this'],
    ['summarise this thx', 'summarise this'],
    ['please please help', 'please help'],
    ['help me please please', 'help me please'],
  ];
  for (const [input, want] of cases) assert.equal(trimRequest(input), want, input);
});

test('ten unrelated pairs at ctxPairs 4 send the four newest pairs and the prompt', () => {
  const msgs = [...tenPairs(), u('what is a good name for a hamster')];
  const before = JSON.stringify(msgs);
  const out = pruneMessages(msgs, { ...PRUNE_DEFAULTS, ctxPairs: 4 });
  assert.deepEqual(contents(out), contents(msgs.slice(12)));
  assert.equal(JSON.stringify(msgs), before, 'the input is left alone');
  assert.notEqual(out[out.length - 1], msgs[msgs.length - 1], 'copies, not the input objects');
  // 999 means every complete pair.
  assert.equal(pruneMessages(msgs, { ...PRUNE_DEFAULTS, ctxPairs: 999 }).length, 21);
});

test('with no floor the newest pair anchors the prompt; a related older pair stays in place', () => {
  const msgs = [...tenPairs(), u('what is a good name for a hamster')];
  assert.deepEqual(contents(pruneMessages(msgs, PRUNE_DEFAULTS, { minRecentPairs: 0 })), contents(msgs.slice(18)));

  const back = [...tenPairs(), u('more about sourdough bread starter please')];
  const out = pruneMessages(back, PRUNE_DEFAULTS, { minRecentPairs: 2 });
  assert.deepEqual(contents(out), [
    'tell me about sourdough bread yeast', 'answer 1 on sourdough bread yeast',
    ...contents(back.slice(16, 20)), 'more about sourdough bread starter',
  ]);
});

test('an unanswered question is a single: sent only when related, the anchor adds the newest pair', () => {
  const base = [u('tell me about volcano eruption lava'), a('lava is molten rock'),
    u('recipe for sourdough bread yeast'), a('mix flour and water'),
    u('plan a marathon training week'), a(''), // the failed send's empty answer
  ];
  const unrelated = pruneMessages([...base, u('name ideas for a hamster')], PRUNE_DEFAULTS, { minRecentPairs: 0 });
  assert.deepEqual(contents(unrelated), ['recipe for sourdough bread yeast', 'mix flour and water', 'name ideas for a hamster']);

  // The retried question matches its own unanswered copy, which carries no answer: the anchor still adds a pair.
  const retry = pruneMessages([...base, u('plan a marathon training week')], PRUNE_DEFAULTS, { minRecentPairs: 0 });
  assert.deepEqual(contents(retry), ['recipe for sourdough bread yeast', 'mix flour and water',
    'plan a marathon training week', 'plan a marathon training week']);
  assert.ok(retry.every((m) => m.content !== ''), 'blank answers never go out');
});

test('pruneMessages trims the prompt before tidying white space and carries other fields', () => {
  const att = [{ name: 'a.txt' }];
  const out = pruneMessages([u('earlier   question'), a('answer  \n\n\n\nhere'), u('  please   summarise  this thanks! ', { attachments: att })]);
  assert.deepEqual(contents(out), ['earlier question', 'answer\n\nhere', 'summarise this']);
  assert.equal(out[2].attachments, att);
  const off = pruneMessages([u('x'), u('please  go  thanks')], { topicShift: false, whitespace: false, requestTrim: false });
  assert.deepEqual(contents(off), ['x', 'please  go  thanks']);
  assert.deepEqual(contents(pruneMessages([{ role: 'user' }])), ['']);
  for (const bad of [null, undefined, 'text', {}, []]) assert.deepEqual(pruneMessages(bad), []);
});

test('pruneForHandover keeps every turn and trims every user message', () => {
  const msgs = [u('please  explain tides thanks'), a('the moon  pulls\n\n\n\nthe sea'), u('can you shorten it')];
  const out = pruneForHandover(msgs);
  assert.deepEqual(contents(out), ['explain tides', 'the moon pulls\n\nthe sea', 'shorten it']);
  assert.deepEqual(contents(pruneForHandover(msgs, { ...PRUNE_DEFAULTS, handover: false })), contents(msgs));
  assert.deepEqual(pruneForHandover('x'), []);
});
