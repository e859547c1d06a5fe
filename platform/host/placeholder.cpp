// Replaced by the plug-ins' sources.
