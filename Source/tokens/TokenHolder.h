#pragma once

#include "tokens/Tokens.h"

namespace kestrove::rewrite::tokens
{
// Mix-in through which every themed component receives the current theme. The records are process-wide
// statics (tokensForTheme), so a holder only points at them and never frees them. A holder without tokens
// paints nothing.
class TokenHolder
{
public:
    virtual ~TokenHolder () = default;

    // Overrides store the pointer first, then refresh what depends on colour and repaint. Must stay idempotent:
    // one theme change may reach a component more than once.
    virtual void applyTokens (const Tokens* newTokens) { themeTokens = newTokens; }

    const Tokens* getTokens () const noexcept { return themeTokens; }

protected:
    const Tokens* themeTokens = nullptr;
};
} // namespace kestrove::rewrite::tokens
