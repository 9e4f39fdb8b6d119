// The words of a configuration line: comments, the separator, blanks, case, switch
// words and numbers. The loader and the settings' readers share them.
#ifndef TERNOX_CONFIG_CONFIG_WORDS_H_
#define TERNOX_CONFIG_CONFIG_WORDS_H_

#include <cstdint>

#include "base/byte_string.h"

void CutComment(ByteString* line);
bool SplitEntry(const ByteString& line, ByteString* key, ByteString* value);
void SqueezeBlanks(ByteString* text);
void TrimBlanks(ByteString* text);
void UpperCase(ByteString* text);
// 1 for ON, ENABLE, 1; 0 for OFF, DISABLE, 0 (any case); 2 for anything else.
int ParseSwitchWord(const ByteString& value);
bool ParseConfigNumber(const ByteString& text, int32_t* value);

#endif  // TERNOX_CONFIG_CONFIG_WORDS_H_
