import type { PageProps } from "../appRoutes";
import { t } from "../i18n";
import { useSearchParams } from "../router";
import { PageIntro, SearchKeys, usePageReady } from "./common";

function MediaPage({ onReady, kind, intro }: PageProps & { kind: string; intro: string }) {
  usePageReady(onReady);
  const params = useSearchParams();
  return (
    <div data-page={kind}>
      <PageIntro>
        <p>{t(intro)}</p>
      </PageIntro>
      <SearchKeys
        keys={[
          ["Model", params.get("model")],
          ["Quantization", params.get("quant") ?? params.get("ggufQuant")],
          ["Item", params.get("item")],
        ]}
      />
    </div>
  );
}

export function ImagesPage(props: PageProps) {
  return <MediaPage {...props} kind="images" intro="Generate and edit images with models on this computer." />;
}

export function VideoPage(props: PageProps) {
  return <MediaPage {...props} kind="video" intro="Generate videos with models on this computer." />;
}

export function AudioPage(props: PageProps) {
  return (
    <MediaPage
      {...props}
      kind="audio"
      intro="Speech, transcription, voice cloning, music, separation, editing and conversion of audio with models on this computer."
    />
  );
}
