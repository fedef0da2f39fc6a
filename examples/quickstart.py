"""A first look at Tavrin: what the package offers today."""

import tavrin

print(f"tavrin {tavrin.__version__}")
public = [n for n in tavrin.__all__ if n != "__version__"]
print("public names:", ", ".join(public) if public else "(none yet)")
