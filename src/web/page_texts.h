// The texts that the browser application writes itself (its questions, the
// main screen's captions, the notes of a view that gets no updates), in
// English. objects.js carries them translated into the language in use as
// PAGE_TEXTS, so that the page shows them as it shows the model's labels.
#pragma once

#include <string>

class Model;

// The English texts, null-terminated list.
extern const char* const kPageTexts[];

// `const PAGE_TEXTS = {"English": "shown", ...};` with the model's
// translation of each text (the English text where it has none).
std::string page_texts_declaration(Model& model);
