// The Markdown converter's cases, run in node (unit.test.js) and in the page as served (markdown.js).
'use strict';

// [what, Markdown, HTML]
module.exports = [
  ['script tags are text', '<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
  ['attributes are text', '<img src=x onerror="alert(1)">', '&lt;img src=x onerror="alert(1)"&gt;'],
  ['ampersands and entities', 'a & b &lt;', 'a &amp; b &amp;lt;'],
  ['angle brackets keep the word between', 'kb <query>', 'kb &lt;query&gt;'],
  ['code block keeps line feeds as breaks, strong still applies',
    '```\nx = <b>\n**y**\n```', '<pre><code><br>x = &lt;b&gt;<br><strong>y</strong><br></code></pre>'],
  ['code fence without its end stays', '```x', '```x'],
  ['two code blocks stay apart', '```a``` mid ```b```', '<pre><code>a</code></pre> mid <pre><code>b</code></pre>'],
  ['headings of three levels', '# A\n## B\n### C', '<h1>A</h1><br><h2>B</h2><br><h3>C</h3>'],
  ['number sign without blank stays text', '#word\n# ', '#word<br># '],
  ['rule of exactly three hyphens', '---\n----\n --- ', '<hr><br>----<br> --- '],
  ['block quote', '> quoted text', '<blockquote>quoted text</blockquote>'],
  ['command echo is strong, not a quote', '**> kb x**', '<strong>&gt; kb x</strong>'],
  ['three items make one list', '- a\n- b\n- c', '<ul><li>a</li><br><li>b</li><br><li>c</li></ul>'],
  ['a blank line makes two lists', '- a\n\n- b', '<ul><li>a</li><br></ul><br><ul><li>b</li></ul>'],
  ['indented dash stays text', ' - a', ' - a'],
  ['strong and emphasis', '**bold** and *em* and **x** *y*',
    '<strong>bold</strong> and <em>em</em> and <strong>x</strong> <em>y</em>'],
  ['strong does not span lines', '**a\nb**', '**a<br>b**'],
  ['lone markers stay', 'a ** b ` c', 'a ** b ` c'],
  ['a lone pair of stars is emphasis', 'a ** b * c', 'a <em>* b </em> c'],
  ['inline code may span lines', '`a\nb` c', '<code>a<br>b</code> c'],
  ['numbered lines and table rows stay text', '1. one\n2. two\n| a | b |', '1. one<br>2. two<br>| a | b |'],
  ['paragraph breaks', 'a\n\nb\nc', 'a<br><br>b<br>c'],
  ['empty text', '', ''],
];
