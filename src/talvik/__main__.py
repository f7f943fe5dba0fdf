"""`python -m talvik`: the talvik command line."""

from talvik._cli.main import main

if __name__ == "__main__":
    raise SystemExit(main())
