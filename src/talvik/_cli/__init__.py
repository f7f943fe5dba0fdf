"""The talvik command line: parsing, prompts, progress and the jobs it runs."""
