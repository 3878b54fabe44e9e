# Prints its arguments as JSON and exits with the first one.
import json
import sys

print(json.dumps(sys.argv))
sys.exit(int(sys.argv[1]))
