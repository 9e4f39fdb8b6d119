// The configuration file: its search, its KEY = value syntax and its messages.
#ifndef TERNOX_CONFIG_CONFIG_FILE_H_
#define TERNOX_CONFIG_CONFIG_FILE_H_

#include <cstdint>

#include "config/config_reader.h"
#include "base/byte_string.h"

// After this many failed reads in a row the file is given up.
constexpr int kMostFailedReads = 3;

// Defaults, then TERNOX.CFG from the command line, the program's directory or $ETC.
// Messages go to standard output. Main thread, before any other thread exists.
void LoadSettings();

// 0 with the next entry's normalised key and value; 254 a line without separator;
// 255 end of file; else a read error code.
int32_t NextConfigEntry(ConfigReader* reader, ByteString* key, ByteString* value);

void CutComment(ByteString* line);
bool SplitEntry(const ByteString& line, ByteString* key, ByteString* value);
void SqueezeBlanks(ByteString* text);
void TrimBlanks(ByteString* text);
void UpperCase(ByteString* text);
// 1 for ON, ENABLE, 1; 0 for OFF, DISABLE, 0 (any case); 2 for anything else.
int ParseSwitchWord(const ByteString& value);
bool ParseConfigNumber(const ByteString& text, int32_t* value);
void ReportConfigError(int32_t line_number);

#endif  // TERNOX_CONFIG_CONFIG_FILE_H_
