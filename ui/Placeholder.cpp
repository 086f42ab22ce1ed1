namespace tavolin { void uiPlaceholderSymbol() {} }
