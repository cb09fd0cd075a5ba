// Runs the @minify-html/node minifier with its defaults, which drop comments
// (keep_comments is false); no other option is set. Usage: node minify_html.js IN OUT
"use strict";
const fs = require("fs");
const path = require("path");
const { minify } = require(path.join(__dirname, "node_modules", "@minify-html", "node"));

const [input, output] = process.argv.slice(2);
fs.writeFileSync(output, minify(fs.readFileSync(input), { keep_comments: false }));
