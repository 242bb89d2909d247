import sys

from libquorvel_exporter.cli import main

sys.exit(main())
