#pragma once

namespace kestrove::rewrite::engine::wordlists
{

// Built-in word lists of the word identifiers: each sorted alphabetically, without duplicates,
// every word 3 to 9 lower-case ASCII letters. The sizes are part of the identifier scheme.
constexpr int characterAdjectiveCount = 811;
constexpr int appearanceAdjectiveCount = 371;
constexpr int concreteNounCount = 1024;

extern const char* const characterAdjectives[characterAdjectiveCount];
extern const char* const appearanceAdjectives[appearanceAdjectiveCount];
extern const char* const concreteNouns[concreteNounCount];

} // namespace kestrove::rewrite::engine::wordlists
