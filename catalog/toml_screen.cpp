#include "catalog/toml_screen.hpp"

namespace corvane::catalog {
namespace {

bool non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool blank_or_newline(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

TomlScreenFailure failure_at(std::string_view text, std::size_t offset, std::string message) {
  TomlScreenFailure f;
  f.offset = offset;
  while (offset + f.length < text.size() && continuation(text[offset + f.length]) && f.length < 4) ++f.length;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++f.line;
      line_start = i + 1;
    }
  }
  for (std::size_t i = line_start; i < offset; ++i) f.column += !continuation(text[i]);
  f.message = std::move(message);
  return f;
}

std::size_t quote_run(std::string_view text, std::size_t i, char quote) {
  std::size_t n = 0;
  while (i + n < text.size() && text[i + n] == quote) ++n;
  return n;
}

}  // namespace

std::optional<TomlScreenFailure> screen_toml_text(std::string_view text) {
  enum class State { Outside, Comment, Basic, MultiBasic, Literal, MultiLiteral } state = State::Outside;
  // The last character outside strings other than a blank. A quote opens a string only where a key or a value may
  // begin; anywhere else (`x = 1"é"`) the reader takes it for part of a bare word and reads on through what follows.
  char last = '\n';
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (state) {
      case State::Outside: {
        if (non_ascii(c)) return failure_at(text, i, "non-ASCII character outside a string or comment");
        const bool opens = last == '\n' || last == '=' || last == '[' || last == '{' || last == ',' || last == '.';
        if (c == '#') {
          state = State::Comment;
        } else if ((c == '"' || c == '\'') && opens) {
          const bool multi = quote_run(text, i, c) >= 3;
          state = c == '"' ? (multi ? State::MultiBasic : State::Basic) : (multi ? State::MultiLiteral : State::Literal);
          if (multi) i += 2;
        }
        if (c != ' ' && c != '\t' && c != '\r') last = c;
        ++i;
        break;
      }
      case State::Comment:
        if (c == '\n') {
          state = State::Outside;
          last = '\n';
        }
        ++i;
        break;
      case State::Basic:
        if (c == '\\') {
          // The escaped character; a newline ends the (broken) string all the same.
          i += (i + 1 < text.size() && text[i + 1] != '\n') ? 2 : 1;
          break;
        }
        if (c == '"' || c == '\n') {
          state = State::Outside;
          last = c;
        }
        ++i;
        break;
      case State::MultiBasic:
        if (c == '\\') {
          // A line-ending backslash: the reader skips blanks and newlines after it and looks at what follows.
          std::size_t j = i + 1;
          while (j < text.size() && blank_or_newline(text[j])) ++j;
          if (j < text.size() && non_ascii(text[j]))
            return failure_at(text, j, "non-ASCII character after a backslash in a multi-line string");
          i = j == i + 1 ? j + 1 : j;
          break;
        }
        if (c == '"' && quote_run(text, i, '"') >= 3) {
          // Up to two quotes before the closing three belong to the string.
          i += quote_run(text, i, '"');
          state = State::Outside;
          last = '"';
          break;
        }
        ++i;
        break;
      case State::Literal:
        if (c == '\'' || c == '\n') {
          state = State::Outside;
          last = c;
        }
        ++i;
        break;
      case State::MultiLiteral:
        if (c == '\'' && quote_run(text, i, '\'') >= 3) {
          i += quote_run(text, i, '\'');
          state = State::Outside;
          last = '\'';
          break;
        }
        ++i;
        break;
    }
  }
  return std::nullopt;
}

}  // namespace corvane::catalog
