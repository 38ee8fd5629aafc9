// The texts that the browser application writes itself (its questions, the
// main screen's captions, the notes of a view that gets no updates), in
// English. objects.js carries them translated into the language in use as
// PAGE_TEXTS, so that the page shows them as it shows the model's labels.
#pragma once

#include <string>

class Model;

// The English texts, null-terminated list.
extern const char* const kPageTexts[];

// `{"English": "shown", ...}` with the model's translation of each text (the
// English text where it has none).
std::string page_texts_object(Model& model);

// A mark of the texts as page_texts_object gives them (a hash, in hex): the
// page compares it with the mark of the texts it has to find that the
// language changed. Taken from the texts themselves, so a mark never stands
// for other texts than the ones sent with it.
std::string page_texts_mark(const std::string& object);

// `const PAGE_TEXTS = {...};` and `const PAGE_TEXTS_MARK = "...";` for objects.js.
std::string page_texts_declaration(Model& model);
