// Character-level helpers on line buffers and NUL-terminated strings.
// Bytes are ASCII: case changes and classes touch only ASCII letters, digits
// and white space; every other byte passes through unchanged.
#pragma once

#include <cstddef>

/// Replaces every carriage return, line feed, Ctrl-Z and Ctrl-C among the first
/// len bytes of buf by NUL. The whole length is scanned, past any earlier NUL.
void crlf_null(char* buf, int len);
/// Length of the text among the first n bytes of p: the bytes before the
/// first carriage return, line feed, Ctrl-Z, Ctrl-C or NUL (n when there is
/// none). The same text as crlf_null leaves to a reader of C strings.
size_t text_length(const char* p, size_t n);
/// Ends the string just before its first "#".
void delete_comment(char* s);
/// Turns every ASCII white-space byte into NUL, up to the string's old end.
void blnk_null(char* s);
/// 1 if every byte is an ASCII letter or digit, blank, ".", "#" or "_"; else 0.
int str_alnum(const char* s);
/// Removes one trailing "/" from a string longer than one character.
void remove_slash(char* s);
/// Copies src to dst in upper case; dst may be src.
void toup_str(char* dst, const char* src);
/// Copies src to dst in lower case; dst may be src.
void tolow_str(char* dst, const char* src);
char chgucc(char c);
char chglcc(char c);

/// True for the ASCII white-space bytes: blank, tab, LF, VT, FF, CR.
bool is_blank(char c);
/// Finds the next white-space-delimited token at or after *p, sets *tok to its
/// first byte and returns its length (0 when none is left); *p moves past it.
size_t next_token(const char** p, const char** tok);
/// Copies n bytes of src into a field of size bytes. Copies at most size-1
/// bytes and always terminates. Returns false when the text had to be cut;
/// callers that must refuse rather than cut test the result.
bool set_field(char* dst, size_t size, const char* src, size_t n);
