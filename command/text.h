// Texts of the command: UTF-8 taken into PDFDocEncoding, and how inputs are
// named in messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace command {

// A UTF-8 text in PDFDocEncoding, the encoding of the plug-in's byte strings in
// the document information; false with a message naming the first character
// that has no place there, or the first byte that is not UTF-8.
bool to_pdf_doc_encoding(std::string_view utf8, std::string& encoded, std::string& error);

// A password of an RC4 file as readers take a typed one: its UTF-8 text in
// PDFDocEncoding, or bytes that are not UTF-8 as they are. False for a
// character that has no place there or another code than in Latin-1, which some
// readers take instead; `encoded` is then incomplete.
bool to_pdf_doc_password(std::string_view given, std::string& encoded);

// The next character of `text` from `at`, or false for bytes that are not UTF-8
// (overlong forms and surrogates included).
bool next_utf8_character(std::string_view text, size_t& at, char32_t& character);

// How an input or output is named in messages ("standard input" for "-").
std::string input_label(const std::string& input);

}  // namespace command
