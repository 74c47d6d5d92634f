"""The test library: schedule, timing verdicts, consoles, guests and the sandbox runner."""
