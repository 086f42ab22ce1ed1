namespace tavolin { void bridgePlaceholderSymbol() {} }
