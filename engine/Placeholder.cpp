namespace tavolin { void enginePlaceholderSymbol() {} }
