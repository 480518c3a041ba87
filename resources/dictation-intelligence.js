// Text rules for dictations transcribed by the local speech worker or the outside speech
// service. The program evaluates this file in a fresh context for every use and calls the
// global functions below by name; nothing here keeps state between calls or reaches the network.
"use strict";

const WORD_CHAR = "[\\p{L}\\p{M}\\p{N}_]";
const BEFORE_WORD = `(?<!${WORD_CHAR})`;
const AFTER_WORD = `(?!${WORD_CHAR})`;

function asText(value) {
  return typeof value === "string" ? value : value == null ? "" : String(value);
}

// Only the pattern syntax characters: with the "u" flag any other escape, `\-` too, is a
// syntax error.
function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\\/]/g, "\\$&");
}

// A phrase as a pattern of whole words: any run of spaces between its words matches.
function wholeWords(phrase, flags) {
  const words = phrase.trim().split(/\s+/u).map(escapeRegExp);
  return new RegExp(BEFORE_WORD + words.join("\\s+") + AFTER_WORD, flags);
}

function isLower(text) {
  return text === text.toLowerCase() && text !== text.toUpperCase();
}

function startsUpper(text) {
  const first = Array.from(text)[0] || "";
  return first !== first.toLowerCase() && first === first.toUpperCase();
}

function capitalizeFirst(text) {
  const chars = Array.from(text);
  if (chars.length === 0) return text;
  return chars[0].toUpperCase() + chars.slice(1).join("");
}

// True when the match at `offset` begins the text or a sentence.
function beginsSentence(text, offset) {
  return /(^|[.!?]\s+|\n\s*)$/u.test(text.slice(0, offset));
}

// Abbreviations whose full stop ends no sentence.
const ABBREVIATION_END = /(?<![\p{L}.])(?:e\.g|i\.e|vs|cf)\.$/iu;

// The first letter after each sentence end (matched by `gap` with a "g" and "u" flag) becomes a
// capital.
function capitalizeSentences(text, gap) {
  return text.replace(new RegExp(`(${gap.source})(\\p{Ll})`, gap.flags), (m, end, c, offset) =>
    ABBREVIATION_END.test(text.slice(0, offset + 1)) ? m : end + c.toUpperCase());
}

function tidySpacing(text) {
  return text
    .replace(/[ \t\u00A0]+/gu, " ")
    .replace(/ +([,;:!?…]|\.(?![\p{L}\p{N}_]))/gu, "$1")
    .replace(/(?<!\p{N})([,;:])(?=\p{L})/gu, "$1 ")
    .replace(/,(\s*,)+/gu, ",")
    .replace(/ *\n */gu, "\n")
    .trim();
}

// ---- Outside service reply ----

const HALLUCINATIONS = [
  "thank you", "thank you very much", "thanks for watching", "thank you for watching",
  "thanks for listening", "please subscribe", "subscribe", "bye", "you", "so",
  "subtitles by the amara.org community", "thank you so much",
];

function normalizedPhrase(text) {
  return asText(text).toLowerCase().replace(/[^\p{L}\p{N}. ]+/gu, " ")
    .replace(/[.\s]+$/u, "").replace(/\s+/gu, " ").trim();
}

// The transcript of a verbose transcription reply, without the segments that the service marks
// as probably silent or invented: silence is often "heard" as a polite closing phrase.
function reliableDictationTranscript(reply) {
  if (!reply || typeof reply !== "object") return "";
  const segments = Array.isArray(reply.segments) ? reply.segments : null;
  if (!segments) return asText(reply.text).trim();
  const kept = [];
  for (const segment of segments) {
    if (!segment || typeof segment !== "object") continue;
    const text = asText(segment.text).trim();
    if (!text) continue;
    const noSpeech = Number(segment.no_speech_prob ?? 0);
    const logProb = Number(segment.avg_logprob ?? 0);
    const compression = Number(segment.compression_ratio ?? 1);
    const stock = HALLUCINATIONS.includes(normalizedPhrase(text));
    if (noSpeech >= 0.8) continue;
    if (noSpeech >= 0.5 && logProb < -0.7) continue;
    if (compression > 2.4) continue;
    if (stock && (noSpeech >= 0.2 || logProb < -0.5)) continue;
    kept.push(text);
  }
  return kept.join(" ").replace(/\s+/gu, " ").trim();
}

// ---- Personal dictionary ----

function phraseKey(text) {
  return text.toLowerCase().replace(/\s+/gu, " ");
}

// Each heard form, and the spelling itself in any case, becomes the preferred spelling. One
// pass over the text with the longer forms first, so "new york times" wins over "new york" and
// a replacement is never matched again by a later form.
function applyPreferredSpellings(text, dictionary) {
  const source = asText(text);
  if (!Array.isArray(dictionary)) return source;
  const rules = [];
  for (const entry of dictionary) {
    if (!entry || typeof entry.spelling !== "string") continue;
    const spelling = entry.spelling.trim();
    if (!spelling) continue;
    const forms = Array.isArray(entry.spokenForms) ? entry.spokenForms.slice() : [];
    forms.push(spelling);
    for (const form of forms) {
      if (typeof form === "string" && form.trim()) rules.push({ form: form.trim(), spelling });
    }
  }
  if (rules.length === 0) return source;
  rules.sort((a, b) => b.form.length - a.form.length);
  const bySpoken = new Map();
  for (const rule of rules) {
    const key = phraseKey(rule.form);
    if (!bySpoken.has(key)) bySpoken.set(key, rule);
  }
  const alternatives = rules.map((r) => r.form.split(/\s+/u).map(escapeRegExp).join("\\s+"));
  const pattern = new RegExp(`${BEFORE_WORD}(?:${alternatives.join("|")})${AFTER_WORD}`, "giu");
  return source.replace(pattern, (match, offset, whole) => {
    const rule = bySpoken.get(phraseKey(match)) ||
      rules.find((r) => wholeWords(r.form, "iu").test(match));
    if (!rule) return match;
    const spelling = rule.spelling;
    // A lower-case spelling that opens a sentence takes a capital, as any word would there.
    if (isLower(spelling) && startsUpper(match) && beginsSentence(whole, offset)) {
      return capitalizeFirst(spelling);
    }
    return spelling;
  });
}

// ---- Spoken text ----

// "new paragraph" is a command wherever it is said but after a word that makes it a thing
// ("a new paragraph about costs"); "new line" only where it stands apart (after a pause the
// engine marked, or at the start), so "a new line of credit" stays.
const SPOKEN_COMMANDS = [
  [/\s*(?<!\b(?:a|the|this|that|another|one|each|every|my|your|our|his|her|their)\s+)\bnew paragraph\b[,.]?\s*/giu,
    "\n\n"],
  [/(^|[.!?,;:])\s*new line\b[,.]?\s*/giu, "$1\n"],
];

// Spoken layout commands become line breaks; spacing around punctuation is tidied.
function prepareSpokenText(text) {
  let out = asText(text).replace(/\r\n?/gu, "\n");
  for (const [pattern, replacement] of SPOKEN_COMMANDS) out = out.replace(pattern, replacement);
  out = tidySpacing(out);
  // A sentence after a layout break starts with a capital when the text uses them.
  return out.replace(/\n(\p{Ll})/gu, (m, c) => (startsUpper(out) ? "\n" + c.toUpperCase() : m));
}

// Sounds that are never words. "um", "er" and "ah" are words in other languages ("um 10 Uhr",
// "er sagt", "um, dois, três"), so they count as fillers only in English text and only where
// the engine marked a pause after them.
const FILLERS = ["umm+", "uh+", "uhm+", "erm+", "hmm+", "mm+", "ahh+"];
const PAUSED_FILLERS = ["um", "er", "ah"];
const SOUND = `(?:${FILLERS.join("|")})${AFTER_WORD}[,.]?`;
const PAUSED = `(?:${PAUSED_FILLERS.join("|")})(?:[,.…]|(?=\\s*$))`;
const FILLER = new RegExp(`(^|[\\s,])(?:${SOUND}|${PAUSED})(?=\\s|$|[,.!?])`, "giu");
const SOUND_ONLY = new RegExp(`(^|[\\s,])${SOUND}(?=\\s|$|[,.!?])`, "giu");
// Words that are doubled on purpose often enough that a repeat is kept.
const REPEAT_KEEP = new Set(["had", "that", "is", "very", "really", "no", "bye", "so", "ha",
  "die", "der", "das", "sie", "nous", "vous", "que", "far", "long", "way", "much", "many", "more",
  "well", "knock", "night", "yeah", "yes", "now", "there", "hey", "oh", "blah", "bla", "tut",
  "tsk", "hip", "go", "come", "chop", "bang", "beep"]);

// Filler sounds and stuttered repeats ("the the") go; what follows a removed opener is
// capitalised when the sentence was.
function cleanSpeechDisfluencies(text) {
  const source = asText(text);
  const filler = readsAsEnglish(source) ? FILLER : SOUND_ONLY;
  let out = source;
  let previous;
  do {
    previous = out;
    out = out.replace(filler, "$1");
  } while (out !== previous);
  // A repeated capitalised word inside a sentence is a name ("Walla Walla", "Bora Bora").
  out = out.replace(new RegExp(`${BEFORE_WORD}(\\p{L}+)(?:[,]?\\s+\\1${AFTER_WORD})+`, "giu"),
    (match, word, offset, whole) => {
      if (REPEAT_KEEP.has(word.toLowerCase())) return match;
      const words = match.split(/[,\s]+/u);
      const name = word.length > 1 && words.every(startsUpper) && !beginsSentence(whole, offset);
      return name ? match : word;
    });
  out = tidySpacing(out).replace(/^[,.;:](?![\p{L}\p{N}_])\s*/u, "")
    .replace(/([.!?]\s+)[,;:]\s*/gu, "$1");
  if (startsUpper(source.trim())) {
    out = capitalizeFirst(out);
    out = capitalizeSentences(out, /[.!?]\s+/gu);
  }
  return out;
}

// ---- Names around the cursor ----

function foldDiacritics(text) {
  return text.normalize("NFD").replace(/\p{M}+/gu, "").normalize("NFC");
}

// Capitalised words of the context that are not merely opening a sentence: likely names.
function contextNames(options) {
  const names = new Map();
  const add = (word) => {
    const key = foldDiacritics(word).toLowerCase();
    if (!names.has(key)) names.set(key, word);
  };
  const context = ["contextBefore", "contextAfter", "conversationContext"]
    .map((k) => asText(options && options[k])).join("\n");
  // A word the context also writes in lower case is an ordinary word (a title-case heading).
  const ordinary = new Set((context.match(/(?<![\p{L}\p{M}])\p{Ll}[\p{L}\p{M}]*/gu) || [])
    .map((w) => foldDiacritics(w).toLowerCase()));
  const pattern = /\p{Lu}[\p{L}\p{M}]*\p{L}/gu;
  let m;
  while ((m = pattern.exec(context)) !== null) {
    // Capitals only: an acronym or shouting ("IT", "US"), which would turn "it" into "IT".
    if (!/\p{Ll}/u.test(m[0])) continue;
    if (ordinary.has(foldDiacritics(m[0]).toLowerCase())) continue;
    // A capital that only opens a sentence says nothing, unless the word labels a speaker.
    const label = context.charAt(m.index + m[0].length) === ":";
    if (beginsSentence(context, m.index) && !label && !/\p{Lu}/u.test(m[0].slice(1))) continue;
    add(m[0]);
  }
  const dictionary = Array.isArray(options && options.dictionary) ? options.dictionary : [];
  for (const entry of dictionary) {
    if (entry && typeof entry.spelling === "string" && /^\p{L}[\p{L}\p{M}]*$/u.test(entry.spelling))
      add(entry.spelling);
  }
  return names;
}

// Everyday words that are also first names: a change of case alone would turn the word into
// the name.
const COMMON_NAME_WORDS = new Set([
  "rose", "will", "may", "mark", "bill", "grace", "hope", "joy", "faith", "june", "april",
  "august", "pat", "sue", "art", "rich", "frank", "amber", "ruby", "jack", "max", "don", "ray",
  "dawn", "summer", "iris", "lily", "page", "wade", "chase", "drew", "guy", "rob", "sky", "jean",
  "bob", "carol", "penny", "sandy", "violet", "holly", "heather", "ivy", "win", "miles",
]);

// A word that matches a name from the context except in case or accents takes the context's
// spelling ("zoe" becomes "Zoë" when the thread mentions Zoë).
function applyContextNameSpellings(text, options) {
  const source = asText(text);
  if (!options || options.cleanupMode === "exact") return source;
  const names = contextNames(options);
  if (names.size === 0) return source;
  return source.replace(/\p{L}[\p{L}\p{M}]*/gu, (word) => {
    const name = names.get(foldDiacritics(word).toLowerCase());
    if (!name || name === word) return word;
    const caseOnly = name.toLowerCase() === word.toLowerCase();
    if (caseOnly && COMMON_NAME_WORDS.has(word.toLowerCase())) return word;
    return name;
  });
}

// ---- Finishing ----

// Common English words that are no words in the other dictation languages written in Latin
// letters.
const ENGLISH_MARKERS = new Set(["the", "and", "to", "of", "is", "it", "you", "that", "this",
  "was", "for", "my", "we", "have", "am", "not", "be", "with", "but", "just", "what", "can",
  "will", "he", "she", "they", "him", "her", "them", "are", "at", "on", "if", "yes", "there",
  "when", "how", "think", "know", "want", "need", "like", "got", "get", "saw", "said"]);

function readsAsEnglish(text) {
  return (text.toLowerCase().match(/\p{L}+/gu) || []).some((w) => ENGLISH_MARKERS.has(w));
}

function wordCount(text) {
  return (text.match(/[\p{L}\p{N}]+/gu) || []).length;
}

// The last touches for the writing destination and style: capitals, the lone "i", and the
// closing punctuation that each kind of application expects.
function finishDictationText(text, options) {
  const opts = options || {};
  const mode = asText(opts.cleanupMode);
  const surface = asText(opts.writingSurface) || "generic";
  let out = tidySpacing(asText(text));
  if (!out || mode === "exact") return out;

  // The lone "i" is the English pronoun; in Italian or Polish it is a word of its own, and in
  // "i.e." an abbreviation.
  const english = readsAsEnglish(out);
  out = out.replace(new RegExp(`${BEFORE_WORD}i(?=(['’])|(?!\\.\\p{L})${AFTER_WORD})`, "gu"),
    (m, apostrophe) => (apostrophe || english ? "I" : m));
  const casual = mode === "casual";
  const chat = surface === "messaging" || surface === "slack";
  if (!(casual && chat)) {
    out = capitalizeFirst(out);
    out = capitalizeSentences(out, /[.!?]\s+|\n\s*/gu);
  }

  const ends = /[.!?…:;)"'’”\]]$/u.test(out);
  if (mode === "excited") {
    // The full stop of an abbreviation ("5 p.m.") is part of it and stays.
    out = ends ? out.replace(/(?<!\.\p{L}*)\.$/u, "!") : out + "!";
  } else if (chat && (casual || wordCount(out) <= 12)) {
    // Short chat messages read better without a full stop; questions keep their mark.
    out = out.replace(/(?<!\.\p{L}*)\.$/u, "");
  } else if (mode === "prompt" || surface === "ai") {
    // A prompt is left as spoken: a trailing full stop changes nothing for the assistant.
  } else if (!ends && wordCount(out) >= 3) {
    const lastSentence = out.split(/[.!?]\s+/u).pop();
    out += isQuestion(lastSentence) ? "?" : ".";
  }
  return out;
}

// ---- Chat rewrite: deciding what to keep ----

const REPLY_INTENT = [
  /^(?:please\s+|can you\s+|could you\s+)?(?:reply|respond|answer|write back)\b/iu,
  // Case matters for the name only: the engines capitalise the opening word.
  /^(?:[Pp]lease\s+)?(?:[Tt]ell|[Ll]et)\s+(?:him|her|them|\p{Lu}\p{L}+)\s+(?:know\s+)?(?:that\b|I\b|we\b|I['’])/u,
  /^(?:please\s+)?(?:tell|let)\s+(?:him|her|them)\b/iu,
  /^(?:draft|write)\s+(?:a\s+)?(?:reply|response|answer)\b/iu,
  /^say\s+(?:yes|no|thanks|thank you)\b/iu,
];

// True when the dictation asks for a reply to be written rather than being the text itself.
function isExplicitReplyIntent(text) {
  const t = asText(text).trim().replace(/^(?:ok(?:ay)?|so|um|uh)[,\s]+/iu, "");
  return REPLY_INTENT.some((p) => p.test(t));
}

function wordsOf(text) {
  return (asText(text).toLowerCase().match(/[\p{L}\p{N}]+(?:['’][\p{L}]+)?/gu) || [])
    .map((w) => w.replace(/’/gu, "'"));
}

// Length of the longest common subsequence of two word lists.
function commonWords(a, b) {
  if (a.length === 0 || b.length === 0) return 0;
  let prev = new Array(b.length + 1).fill(0);
  for (let i = 1; i <= a.length; i++) {
    const row = new Array(b.length + 1).fill(0);
    for (let j = 1; j <= b.length; j++) {
      row[j] = a[i - 1] === b[j - 1] ? prev[j - 1] + 1 : Math.max(prev[j], row[j - 1]);
    }
    prev = row;
  }
  return prev[b.length];
}

const FILLER_WORDS = new Set(["um", "umm", "uh", "uhm", "erm", "er", "ah", "hmm", "mm", "like"]);

// How far the candidate keeps the dictated words: the share of the original's words it keeps,
// and the share of its own words that are new.
function overlap(text, candidate) {
  const original = wordsOf(text).filter((w) => !FILLER_WORDS.has(w));
  const rewritten = wordsOf(candidate);
  const common = commonWords(original, rewritten);
  return {
    kept: original.length ? common / original.length : 1,
    added: rewritten.length ? (rewritten.length - common) / rewritten.length : 0,
    originalWords: original.length,
    candidateWords: rewritten.length,
  };
}

const ASSISTANT_OPENERS =
  /^(?:sure|certainly|of course|here(?:'s| is| are)|as an ai|i['’]m sorry|i cannot|i can['’]t|i apologi[sz]e)\b/iu;

// A written reply may open with "Sure" or "I'm sorry"; only its shape can give it away.
function looksLikeAssistantReply(text, candidate, reply = false) {
  const c = asText(candidate).trim();
  if (!reply && ASSISTANT_OPENERS.test(c) && !ASSISTANT_OPENERS.test(asText(text).trim())) {
    return true;
  }
  if (/```|^\s*\{\s*"text"\s*:/u.test(c) && !/```/u.test(asText(text))) return true;
  return false;
}

// For the light styles the model may only mend punctuation, casing and small slips: the
// candidate is taken when it keeps the dictated words. Otherwise no value, so that the program
// keeps the text and reports that the clean-up fell back.
function mergeCleanCandidate(text, candidate, options) {
  const original = asText(text);
  const rewritten = asText(candidate).trim();
  if (!rewritten || looksLikeAssistantReply(original, rewritten)) return null;
  const o = overlap(original, rewritten);
  const mode = asText(options && options.cleanupMode);
  const maxAdded = mode === "excited" || mode === "casual" ? 0.25 : 0.15;
  if (o.kept >= 0.85 && o.added <= maxAdded) return { text: rewritten, merged: true };
  return null;
}

// A question word opens a question; a helping verb only when a subject follows it ("can you",
// "is there"), since "have a great weekend" and "can't wait" are no questions.
// "What a great idea" is an exclamation.
const QUESTION_WORDS = /^(?:what(?!\s+an?\b)|who|whom|whose|which|when|where|why|how)\b/iu;
const QUESTION_VERBS =
  /^(?:is|are|am|was|were|do|does|did|can|could|will|would|should|shall|may|might|have|has)\s+(?:I|you|we|they|he|she|it|there|anyone|anybody|someone|somebody|everyone|everybody|this|that|these|those)\b/iu;

function isQuestion(text) {
  const t = asText(text).trim();
  return /\?\s*$/u.test(t) || QUESTION_WORDS.test(t) || QUESTION_VERBS.test(t);
}

// For the rewriting styles (and explicit replies): the candidate must still be the user's
// message, not an answer to it, an empty text or a text of another size altogether.
function cleanupIsSafeForMode(text, candidate, options) {
  const original = asText(text).trim();
  const rewritten = asText(candidate).trim();
  if (!rewritten) return original.length === 0;
  const reply = options && options.replyAssist === true && isExplicitReplyIntent(original);
  if (looksLikeAssistantReply(original, rewritten, reply)) return false;
  const o = overlap(original, rewritten);
  const mode = asText(options && options.cleanupMode);
  const longest = Math.max(3 * o.originalWords + 40, 60);
  if (o.candidateWords > longest) return false;
  if (reply) return o.candidateWords > 0;
  if (o.originalWords >= 6 && o.candidateWords < o.originalWords * 0.3) return false;
  // A dictated question stays a question: a statement in its place is the model answering it.
  if (isQuestion(original) && !/\?/u.test(rewritten)) return false;
  const minimumKept = mode === "prompt" ? 0.35 : 0.45;
  const maximumAdded = mode === "prompt" ? 0.6 : 0.5;
  return o.kept >= minimumKept && o.added <= maximumAdded;
}
